// Kills a process that keeps saving the policy file at random moments: the
// file must always hold one whole copy, the old one or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "store/codec.h"

namespace quaylock::store {
namespace {

namespace fs = std::filesystem;

#ifdef QUAYLOCK_CRASH_SAVER
constexpr const char* kSaver = QUAYLOCK_CRASH_SAVER;
#else
constexpr const char* kSaver = nullptr;
#endif

// Starts the saver and waits for its first finished save; answers its pid.
pid_t startSaver(const std::string& dir) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(kSaver, kSaver, dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[16];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  if (n <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Empty when the file holds one whole generation, else what is wrong.
std::string checkWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "file missing";
  std::stringstream ss;
  ss << in.rdbuf();
  auto rules = decodePolicyFile(ss.str());
  if (!rules) return "does not load: " + rules.error().message;
  auto gen = rules->find("gen");
  if (gen == rules->end() || !gen->second) return "no gen rule";
  const std::string& token = gen->second->token;
  long g = std::stol(token.substr(1));
  if (rules->size() != static_cast<size_t>(g % 20 + 1)) return "wrong rule count for " + token;
  for (const auto& [name, rule] : *rules) {
    if (!rule || rule->token != token) return "rule " + name + " from another copy";
  }
  return {};
}

TEST(CrashTest, KilledSaverLeavesAWholeFile) {
  if (kSaver == nullptr) GTEST_SKIP() << "crash_saver not built";
  char tmpl[] = "/tmp/quaylock-crash-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_dir{dir};
  fs::path file = dir / "proxy_ip_whitelist.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> wait_us(0, 20000);
  for (int round = 0; round < 200; ++round) {
    pid_t pid = startSaver(dir.string());
    ASSERT_GT(pid, 0) << "saver did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended by itself in round " << round;
    std::string problem = checkWhole(file);
    ASSERT_EQ(problem, "") << "round " << round;
  }
}

}  // namespace
}  // namespace quaylock::store
