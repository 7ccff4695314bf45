// fake_dns.py run as a child process for a test: a DNS server on a loopback
// port answering from a zone file the test rewrites, stopped by its PID.
#ifndef QUAYLOCK_TESTS_DNS_FAKE_DNS_H_
#define QUAYLOCK_TESTS_DNS_FAKE_DNS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quaylock::testing {

class FakeDns {
 public:
  // Starts the server on `zone_json` (the zone file's text).
  explicit FakeDns(const std::string& zone_json) {
    char dir[] = "/tmp/quaylock-dns-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    setZone(zone_json);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "fake_dns.py").string();
    std::vector<std::string> argv = {"python3", script, zonePath(), "--log", logPath()};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start python3");
    }
    FILE* from = fdopen(out[0], "r");
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    if (!got || std::atoi(line) <= 0) throw std::runtime_error("fake_dns.py did not start");
    port_ = std::atoi(line);
  }

  ~FakeDns() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // "127.0.0.1:<port>", for Resolver::Options::servers.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces the zone whole (written beside it, then renamed over it).
  void setZone(const std::string& zone_json) {
    const std::string tmp = zonePath() + ".tmp";
    std::ofstream(tmp) << zone_json;
    std::filesystem::rename(tmp, zonePath());
  }

  // How many questions for `name` (lower case) have arrived so far.
  int queries(const std::string& name) const {
    std::ifstream in(logPath());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + " ", 0) == 0) ++n;
    }
    return n;
  }

 private:
  std::string zonePath() const { return dir_ + "/zone.json"; }
  std::string logPath() const { return dir_ + "/queries.log"; }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quaylock::testing

#endif  // QUAYLOCK_TESTS_DNS_FAKE_DNS_H_
