// Changes the store and saves the policy file over and over until it is
// killed; crash_test.cc kills it at random moments and checks the file.
// Usage: crash_saver <data dir>. Prints "ready" once the first save is done.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "store/files.h"

namespace {

// Generation g: a "gen" rule and g % 20 more, every token naming g, so a
// reader can tell one whole copy from a mix.
void fill(quaylock::store::Store& store, long g) {
  using quaylock::store::ProxyRule;
  quaylock::store::RuleMap rules;
  std::string token = "G" + std::to_string(g);
  for (long i = 0; i <= g % 20; ++i) {
    ProxyRule r;
    r.token = token;
    r.ip_whitelist = true;
    for (long k = 0; k < (g + i) % 9; ++k) {
      r.ips.push_back({"10.0." + std::to_string(i) + "." + std::to_string(k), quaylock::Time::now(),
                       "somewhere <" + token + ">"});
    }
    rules[i == 0 ? "gen" : "rule-" + std::to_string(i)] = r;
  }
  store.replaceRules(std::move(rules));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_saver <data dir>\n");
    return 2;
  }
  ::setenv("DATA_DIR", argv[1], 1);
  quaylock::store::Store store;
  // Bounded, in case nobody kills it.
  for (long g = 1; g < 200000; ++g) {
    fill(store, g);
    if (auto s = quaylock::store::saveData(store); !s) {
      std::fprintf(stderr, "save: %s\n", s.error().message.c_str());
      return 1;
    }
    if (g == 1) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
