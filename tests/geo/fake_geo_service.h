// Test helpers: a throwaway certificate authority made with the openssl
// command, and the HTTPS stand-in for the geolocation service
// (fake_geo_service.py) run as a child process and driven over its stdin.
#ifndef QUAYLOCK_TESTS_GEO_FAKE_GEO_SERVICE_H_
#define QUAYLOCK_TESTS_GEO_FAKE_GEO_SERVICE_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to the spawned children so that they
// inherit the environment.
extern char** environ;

namespace quaylock::testing {

// Runs a program to its end; throws when it fails.
inline void runProgram(const std::vector<std::string>& argv) {
  // `argv` needs at least two entries: the first is the program, and the failure message below
  // also reads the second. The const_cast is only for the C signature; posix_spawnp does not
  // change the strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams are discarded, so a failure is reported only by program and first
  // argument, as in "openssl req failed".
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
  }
}

// A CA and a server certificate for 127.0.0.1 and localhost, in `dir`.
struct TestPKI {
  std::filesystem::path ca_cert, server_cert, server_key;

  static TestPKI make(const std::filesystem::path& dir, const std::string& ca_name) {
    TestPKI pki;
    std::filesystem::create_directories(dir);
    auto p = [&](const char* name) { return (dir / name).string(); };
    pki.ca_cert = p("ca.pem");
    pki.server_cert = p("server.pem");
    pki.server_key = p("server.key");
    {
      std::ofstream ext(p("server.ext"));
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n";
    }
    // -x509 makes the CA certificate self-signed, and -nodes leaves the key unencrypted, so that
    // openssl does not stop to ask for a passphrase.
    runProgram({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                p("ca.key"),
                "-out",
                pki.ca_cert,
                "-days",
                "2",
                "-subj",
                "/CN=" + ca_name,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
    runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", pki.server_key, "-out", p("server.csr"), "-subj",
                "/CN=localhost"});
    // Needs the CA and the request made by the two commands above. The extensions come from the
    // file, as this command does not copy any from the request by default.
    runProgram({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", pki.ca_cert, "-CAkey",
                p("ca.key"), "-CAcreateserial", "-out", pki.server_cert, "-days", "2", "-extfile",
                p("server.ext")});
    return pki;
  }
};

// Talks to its child in strict turns, one JSON line out and one line back. Replies are matched by
// order alone, so calls must not overlap between threads.
class FakeGeoService {
 public:
  FakeGeoService(const std::string& script, const TestPKI& pki) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other children. The copies made by dup2 for
    // this child's stdin and stdout do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv = {
        "python3", script, "--cert", pki.server_cert.string(), "--key", pki.server_key.string()};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. While it held out[1] open, a read would
    // not see the end of the pipe after the child died.
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // Blocks until the service reports its port: "PORT 40123" gives 40123. If the child ends
    // first, readLine() throws.
    std::string first = readLine();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("fake service did not start");
    port_ = std::stoi(first.substr(5));
  }

  ~FakeGeoService() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      // The child is told to stop and then reaped, so it is gone once the destructor returns.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, int status, const std::string& body,
             const std::string& mode = "normal", const boost::json::object& headers = {}) {
    // The reply is awaited, so the service has handled the command before the test sends a lookup.
    call({{"op", "route"},
          {"path", path},
          {"status", status},
          {"body", body},
          {"mode", mode},
          {"headers", headers}});
  }
  int count(const std::string& path) {
    return static_cast<int>(call({{"op", "stats"}, {"path", path}}).at("count").as_int64());
  }
  int totalRequests() { return count("*"); }
  std::string userAgent(const std::string& path) {
    return std::string(call({{"op", "stats"}, {"path", path}}).at("user_agent").as_string());
  }
  int connections() {
    return static_cast<int>(call({{"op", "connections"}}).at("connections").as_int64());
  }
  void release() { call({{"op", "release"}}); }
  void reset() { call({{"op", "reset"}}); }

 private:
  boost::json::object call(const boost::json::object& cmd) {
    std::string line = boost::json::serialize(cmd) + "\n";
    // Serialised JSON escapes line breaks inside strings, so a command is exactly one line.
    // Without the flush it would stay in the stdio buffer while both sides wait for each other.
    fputs(line.c_str(), to_);
    fflush(to_);
    return boost::json::parse(readLine()).as_object();
  }
  std::string readLine() {
    std::string line;
    char buf[4096];
    // A line longer than the buffer arrives in pieces of up to 4095 characters, which are joined
    // until the line break is seen.
    while (fgets(buf, sizeof buf, from_) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    // Nothing read at all means that the pipe was closed; an empty line would still hold its line
    // break.
    if (line.empty()) throw std::runtime_error("fake service went away");
    line.pop_back();
    return line;
  }

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
};

}  // namespace quaylock::testing

#endif  // QUAYLOCK_TESTS_GEO_FAKE_GEO_SERVICE_H_
