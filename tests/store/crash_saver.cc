// Changes the store and saves the policy file over and over until it is
// killed; crash_test.cc kills it at random moments and checks the file.
// Usage: crash_saver <data dir>. Prints "ready" once the first save is done.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "store/files.h"
#include "store/store.h"

namespace {

// Generation g: a "gen" rule and g % 20 more, every token naming g, so a
// reader can tell one whole copy from a mix. Stored by the update.
quaylock::store::StoreStatus fill(quaylock::store::Store& store, long g) {
  using quaylock::store::ProxyRule;
  std::map<std::string, ProxyRule> rules;
  // Appended, not "G" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) there.
  std::string token = std::string("G").append(std::to_string(g));
  for (long i = 0; i <= g % 20; ++i) {
    ProxyRule r;
    r.token = token;
    r.ip_allowlist = true;
    for (long k = 0; k < (g + i) % 9; ++k) {
      r.ips.push_back({"10.0." + std::to_string(i) + "." + std::to_string(k), quaylock::Time::now(),
                       "somewhere <" + token + ">"});
    }
    rules[i == 0 ? "gen" : "rule-" + std::to_string(i)] = r;
  }
  return store.update([&](quaylock::store::Draft& draft) {
    for (int i = 1; i < 20; ++i) draft.erase("rule-" + std::to_string(i));
    for (auto& [name, rule] : rules) draft.put(name, std::move(rule));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_saver <data dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  quaylock::store::Store store(
      std::make_unique<quaylock::store::FileDocument>(dir + "/proxy_ip_whitelist.json"),
      std::make_unique<quaylock::store::FileDocument>(dir + "/ip_whitelist_settings.json"));
  // Bounded, in case nobody kills it.
  for (long g = 1; g < 200000; ++g) {
    if (auto s = fill(store, g); !s) {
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
