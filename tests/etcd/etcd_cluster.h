// A real etcd cluster for tests: members started from Debian's etcd on free
// loopback ports in a temporary directory, each stopped by its PID. Waits
// by polling the members (never a fixed sleep). The members elect quickly
// (50 ms heartbeats) so that failover tests stay short.
#ifndef QUAYLOCK_TESTS_ETCD_ETCD_CLUSTER_H_
#define QUAYLOCK_TESTS_ETCD_ETCD_CLUSTER_H_

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quaylock::etcd_test {

class EtcdCluster {
 public:
  struct Options {
    int members = 3;
    // Clients talk https to the members and must show a certificate the
    // test CA signed.
    bool tls = false;
  };

  // Where a program lies on PATH; empty when it is not installed.
  static std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= rest.size();) {
      size_t colon = rest.find(':', start);
      if (colon == std::string::npos) colon = rest.size();
      const std::string candidate = rest.substr(start, colon - start) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = colon + 1;
    }
    return {};
  }

  explicit EtcdCluster(Options options) : options_(options) {
    etcd_ = findProgram("etcd");
    etcdctl_ = findProgram("etcdctl");
    char dir[] = "/tmp/quaylock-etcd-XXXXXX";
    dir_ = mkdtemp(dir);
  }

  ~EtcdCluster() {
    for (size_t i = 0; i < pids_.size(); ++i) stop(i);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member and waits until each answers healthy. Empty on
  // success, else what went wrong (with the members' logs). The ports were
  // free when picked, not held: when another program took one meanwhile,
  // the cluster starts again on new ones.
  std::string start() {
    if (etcd_.empty()) return "etcd is not installed";
    if (options_.tls) {
      if (std::string made = makeCertificates(); !made.empty()) return made;
    }
    std::string failed;
    for (int attempt = 0; attempt < 5; ++attempt) {
      failed = startOnce();
      if (failed.empty() || failed.find("address already in use") == std::string::npos) break;
      abandon();
    }
    return failed;
  }

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string clientCertFile() const { return dir_ + "/client.pem"; }
  std::string clientKeyFile() const { return dir_ + "/client.key"; }

  std::string url(size_t i) const {
    return std::string(options_.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(client_ports_[i]);
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < client_ports_.size(); ++i) out.push_back(url(i));
    return out;
  }
  pid_t pid(size_t i) const { return pids_[i]; }
  bool running(size_t i) const { return pids_[i] > 0; }

  // SIGTERM, and waits for it to exit.
  void stop(size_t i) { signalAndReap(i, SIGTERM); }
  // SIGKILL: the member is gone at once, as in a crash.
  void kill(size_t i) { signalAndReap(i, SIGKILL); }

  // Starts a stopped member again on its data and ports; waits until healthy.
  std::string restart(size_t i) {
    if (std::string started = startMember(static_cast<int>(i)); !started.empty()) return started;
    return waitHealthy(static_cast<int>(i));
  }

  // The index of the member every running member names as leader, once
  // they agree (empty: none within 30 s).
  std::optional<size_t> leader() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> agreed;
      std::vector<std::string> ids(pids_.size());
      bool all = true;
      for (size_t i = 0; i < pids_.size() && all; ++i) {
        if (!running(i)) continue;
        std::optional<boost::json::object> status = post(i, "/v3/maintenance/status", "{}");
        if (!status || !status->contains("leader") || !status->contains("header")) {
          all = false;
          break;
        }
        ids[i] = std::string(status->at("header").as_object().at("member_id").as_string());
        const std::string named = std::string(status->at("leader").as_string());
        if (agreed && *agreed != named) all = false;
        agreed = named;
      }
      if (all && agreed) {
        for (size_t i = 0; i < ids.size(); ++i) {
          if (running(i) && ids[i] == *agreed) return i;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Compacts the key space up to `revision` (through the first running
  // member); empty on success.
  std::string compact(int64_t revision) {
    for (size_t i = 0; i < pids_.size(); ++i) {
      if (!running(i)) continue;
      const std::string body =
          R"({"revision":")" + std::to_string(revision) + R"(","physical":true})";
      std::optional<boost::json::object> reply = post(i, "/v3/kv/compaction", body);
      if (reply && reply->contains("header")) return {};
      return "compaction to " + std::to_string(revision) + " failed";
    }
    return "no member runs";
  }

  // With etcdctl: the user `root` (role root) with `password`, and
  // authentication on. Empty on success.
  std::string enableAuth(const std::string& password) {
    if (etcdctl_.empty()) return "etcdctl is not installed";
    for (std::vector<std::string> args : {
             std::vector<std::string>{"user", "add", "root", "--new-user-password=" + password},
             std::vector<std::string>{"role", "add", "root"},
             std::vector<std::string>{"user", "grant-role", "root", "root"},
             std::vector<std::string>{"auth", "enable"},
         }) {
      std::vector<std::string> argv = {etcdctl_, "--endpoints=" + url(0)};
      if (options_.tls) {
        argv.push_back("--cacert=" + caFile());
        argv.push_back("--cert=" + clientCertFile());
        argv.push_back("--key=" + clientKeyFile());
      }
      argv.insert(argv.end(), args.begin(), args.end());
      if (run(argv, dir_ + "/etcdctl.log") != 0)
        return "etcdctl failed: " + readFile("etcdctl.log");
    }
    return {};
  }

  // Every member's log, for a failure's message.
  std::string logs() const {
    std::string out;
    for (int i = 0; i < options_.members; ++i) {
      out += "--- " + name(i) + "\n" + readFile(name(i) + ".log");
    }
    return out;
  }

 private:
  static std::string name(int i) { return "m" + std::to_string(i + 1); }

  std::string readFile(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the end matters when a start fails.
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  // Ports the kernel has just handed out, all held until every one is
  // known so that none is given twice.
  static std::vector<int> freePorts(int n) {
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds.push_back(fd);
      ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) close(fd);
    return ports;
  }

  std::string startOnce() {
    const std::vector<int> ports = freePorts(2 * options_.members);
    std::string initial;
    for (int i = 0; i < options_.members; ++i) {
      client_ports_.push_back(ports[2 * i]);
      peer_ports_.push_back(ports[2 * i + 1]);
      if (!initial.empty()) initial += ",";
      initial += name(i) + "=http://127.0.0.1:" + std::to_string(peer_ports_.back());
    }
    initial_cluster_ = initial;
    pids_.assign(options_.members, -1);
    for (int i = 0; i < options_.members; ++i) {
      if (std::string started = startMember(i); !started.empty()) return started;
    }
    for (int i = 0; i < options_.members; ++i) {
      if (std::string healthy = waitHealthy(i); !healthy.empty()) return healthy;
    }
    return {};
  }

  // Ends the members of a start that failed and forgets their ports, data
  // and logs, so that the next start is a new cluster.
  void abandon() {
    for (size_t i = 0; i < pids_.size(); ++i) {
      kill(i);
      std::error_code ec;
      std::filesystem::remove_all(dir_ + "/" + name(static_cast<int>(i)), ec);
      std::filesystem::remove(dir_ + "/" + name(static_cast<int>(i)) + ".log", ec);
    }
    client_ports_.clear();
    peer_ports_.clear();
  }

  // Runs a program to its end, its output into `log`; its exit status.
  static int run(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = spawn(args, log);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  std::string startMember(int i) {
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_ports_[i]);
    std::vector<std::string> args = {
        etcd_,
        "--name=" + name(i),
        "--data-dir=" + dir_ + "/" + name(i),
        "--listen-client-urls=" + url(i),
        "--advertise-client-urls=" + url(i),
        "--listen-peer-urls=" + peer,
        "--initial-advertise-peer-urls=" + peer,
        "--initial-cluster=" + initial_cluster_,
        "--initial-cluster-state=new",
        "--initial-cluster-token=quaylock-test",
        "--heartbeat-interval=50",
        "--election-timeout=500",
        "--logger=zap",
        "--log-outputs=stderr",
    };
    if (options_.tls) {
      args.push_back("--cert-file=" + dir_ + "/server.pem");
      args.push_back("--key-file=" + dir_ + "/server.key");
      args.push_back("--trusted-ca-file=" + caFile());
      args.push_back("--client-cert-auth");
    }
    pids_[i] = spawn(args, dir_ + "/" + name(i) + ".log");
    if (pids_[i] < 0) return "cannot start " + etcd_;
    return {};
  }

  void signalAndReap(size_t i, int sig) {
    if (pids_[i] <= 0) return;
    ::kill(pids_[i], sig);
    int status = 0;
    waitpid(pids_[i], &status, 0);
    pids_[i] = -1;
  }

  // Polls the member's /health until it says true (or 30 s pass).
  std::string waitHealthy(int i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
        pids_[i] = -1;
        return name(i) + " exited:\n" + logs();
      }
      std::optional<std::string> body = fetch(i, "/health", std::nullopt);
      if (body && body->find(R"("health":"true")") != std::string::npos) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return name(i) + " did not become healthy:\n" + logs();
  }

  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  // A GET (no body) or POST to the member, answered with the body of a
  // 200 reply.
  std::optional<std::string> fetch(size_t i, const std::string& path,
                                   std::optional<std::string> body) const {
    CURL* curl = curl_easy_init();
    std::string out;
    const std::string target = url(i) + path;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    const std::string ca = caFile(), cert = clientCertFile(), key = clientKeyFile();
    if (options_.tls) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200) return std::nullopt;
    return out;
  }

  std::optional<boost::json::object> post(size_t i, const std::string& path,
                                          const std::string& body) const {
    std::optional<std::string> reply = fetch(i, path, body);
    if (!reply) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*reply, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }

  // A CA, a server certificate for 127.0.0.1 and a client certificate,
  // made with the openssl command.
  std::string makeCertificates() {
    const std::string openssl = findProgram("openssl");
    if (openssl.empty()) return "openssl is not installed";
    const std::string d = dir_ + "/";
    // The member's own gateway shows the server certificate as a client
    // to the member, so it serves both ends.
    std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                       "extendedKeyUsage=serverAuth,clientAuth\n";
    std::ofstream(d + "client.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string log = d + "openssl.log";
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj",
         "/CN=quaylock test CA"},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=etcd member"},
        {openssl, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-days", "2", "-out", d + "server.pem", "-extfile",
         d + "server.ext"},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", d + "client.key", "-out", d + "client.csr", "-subj", "/CN=root"},
        {openssl, "x509", "-req", "-in", d + "client.csr", "-CA", d + "ca.pem", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-days", "2", "-out", d + "client.pem", "-extfile",
         d + "client.ext"},
    };
    for (const auto& step : steps) {
      if (run(step, log) != 0) return "openssl failed: " + readFile("openssl.log");
    }
    return {};
  }

  const Options options_;
  std::string etcd_;
  std::string etcdctl_;
  std::string dir_;
  std::string initial_cluster_;
  std::vector<int> client_ports_;
  std::vector<int> peer_ports_;
  std::vector<pid_t> pids_;
};

// Tests that share one three-member cluster, started once for the suite;
// each test works under its own keys. Without the etcd program every test
// is skipped. A derived SetUp() calls this one and returns when
// `clusterMissing()`.
class SharedClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (EtcdCluster::findProgram("etcd").empty()) return;
    cluster_ = new EtcdCluster({.members = 3});
    start_error_ = new std::string(cluster_->start());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete start_error_;
    cluster_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    if (cluster_ == nullptr) {
      GTEST_SKIP() << "etcd is not installed (Debian package etcd-server); `make test` installs it";
    }
    ASSERT_EQ(*start_error_, "");
  }
  bool clusterMissing() const { return IsSkipped() || HasFatalFailure(); }

  static inline EtcdCluster* cluster_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

}  // namespace quaylock::etcd_test

#endif  // QUAYLOCK_TESTS_ETCD_ETCD_CLUSTER_H_
