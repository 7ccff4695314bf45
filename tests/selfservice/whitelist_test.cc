// What an add does when the rule changes while its country lookup runs: the
// second span tests again only that the rule exists and that the address is
// not yet listed. The changes are made from inside the lookup, which also
// shows that no lock is held across it.
#include "selfservice/whitelist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/files.h"

namespace quaylock::selfservice {
namespace {

// Runs self-service adds while the rule "web" is changed from inside the location lookup, then
// compares the answer, the entries in the store and whether a policy file was written. An add
// reaches SteppingLocator, which applies the prepared change to the same store and answers DE; the
// add then goes on against the changed policy. SetUp must run before each case, since it puts the
// rule back and provides an empty directory for the file.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Every address is in DE; runs `during` inside the first lookup.
class SteppingLocator : public geo::Locator {
 public:
  std::function<void()> during;
  int lookups = 0;

  Result<geo::Location> lookupIPAPIData(const Context&, std::string_view) override {
    ++lookups;
    // The function is taken out before it is called, so a later lookup, even one started by the
    // change itself, finds null and does not run it again.
    if (during) std::exchange(during, nullptr)();
    return geo::Location{"DE", "Town, Region, DEland"};
  }
};

class GapTest : public ::testing::Test {
 protected:
  // Also called by hand for each case, on top of the call by the test framework. This works
  // because creating an existing directory is no error and put replaces the rule with its entries,
  // while store_ lives on through the whole test.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quaylock-selfservice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    setenv("DATA_DIR", dir_.c_str(), 1);
    unsetenv("GEO_DISABLE");
    store_.update([](store::PolicyDraft& draft) {
      store::ProxyRule web;
      web.ip_whitelist = true;
      web.token = kToken;
      // In lower case although the locator answers "DE", so the adds pass only if the country
      // check ignores case.
      web.allowed_countries = {"de"};
      draft.put("web", web);
    });
  }
  void TearDown() override {
    unsetenv("DATA_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const store::CompiledRule* rule = store_.snapshot()->find("web");
    if (rule != nullptr) {
      for (const store::AllowEntry& e : rule->rule().ips) out.push_back(e.ip);
    }
    return out;
  }

  std::filesystem::path dir_;
  store::Store store_;
  SteppingLocator locator_;
  // Declared last because members are built in order and this one is given store_ and locator_.
  SelfService service_{store_, locator_};
};

TEST_F(GapTest, RechecksAfterTheLookup) {
  auto edit = [&](std::function<void(store::ProxyRule*)> change) {
    // Holds its own copy of change, since the parameter is gone by the time the lookup runs this
    // function.
    return [this, change] {
      store_.update([&](store::PolicyDraft& draft) { change(draft.edit("web")); });
    };
  };
  struct Case {
    const char* what;
    std::function<void()> during;
    PublicResult want;
    std::vector<std::string> entries;
    // Whether the policy file must exist afterwards. Updates made by the test write none, so a
    // file shows that the add itself saved.
    bool saved;
  };
  const Case cases[] = {
      {"rule removed",
       [&] { store_.update([](store::PolicyDraft& draft) { draft.erase("web"); }); },
       {.error = "rule removed"},
       {},
       false},
      {"address added meanwhile",
       edit([](store::ProxyRule* r) {
         r->ips.push_back({"203.0.113.9", Time{}, "old"});
       }),
       {.ok = true, .proxy_name = "web", .ip = "203.0.113.9"},
       {"203.0.113.9"},
       false},
      {"switch off and token replaced meanwhile",
       edit([](store::ProxyRule* r) {
         r->ip_whitelist = false;
         r->token = "other";
       }),
       {.ok = true, .proxy_name = "web", .ip = "203.0.113.9"},
       {"203.0.113.9"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    locator_.during = c.during;
    const PublicResult got = addAddress(service_, Context{}, {kToken, " 203.0.113.9\n"}, "");
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.proxy_name, c.want.proxy_name);
    EXPECT_EQ(got.ip, c.want.ip);
    EXPECT_FALSE(got.country_refused);
    EXPECT_EQ(entries(), c.entries);
    EXPECT_EQ(std::filesystem::exists(store::dataPath()), c.saved);
    TearDown();
  }
}

TEST_F(GapTest, LabelComesFromTheLookupAndTheCallerAddressFillsAnEmptyIP) {
  // An address of blanks counts as empty after trimming, so the caller's address is used instead.
  const PublicResult got = addAddress(service_, Context{}, {kToken, "  "}, "2001:db8::1");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.ip, "2001:db8::1");
  const store::AllowEntry& e = store_.snapshot()->find("web")->rule().ips.at(0);
  EXPECT_EQ(e.location, "Town, Region, DEland");
  EXPECT_NE(e.added_at, Time{});
}

}  // namespace
}  // namespace quaylock::selfservice
