// What an add does when the rule changes while its country lookup runs: the
// second span tests again only that the rule exists and that the address is
// not yet listed. The changes are made from inside the lookup, which also
// shows that no lock is held across it.
#include "selfservice/allowlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/offload.h"
#include "store/codec.h"
#include "store/files.h"

namespace quaylock::selfservice {
namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Every address is in DE; runs `during` inside the first lookup.
class SteppingLocator : public geo::ImmediateLocator {
 public:
  std::function<void()> during;
  int lookups = 0;

  Result<geo::Location> locateAtOnce(const Context&, std::string_view) override {
    ++lookups;
    if (during) std::exchange(during, nullptr)();
    return geo::Location{"DE", "Town, Region, DEland"};
  }
};

class GapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quaylock-selfservice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Set up in memory; the files are written by the add under test.
    store_ = std::make_unique<store::Store>(
        std::make_unique<store::FileDocument>(policyPath()),
        std::make_unique<store::FileDocument>((dir_ / "settings.json").string()));
    service_ = std::make_unique<SelfService>(*store_, locator_, regulator_);
    store_->replaceRules({});
    store_->update([](store::Draft& draft) {
      store::ProxyRule web;
      web.ip_allowlist = true;
      web.token = kToken;
      web.allowed_countries = {"de"};
      draft.put("web", web);
    });
    std::filesystem::remove(policyPath());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string policyPath() const { return (dir_ / "policy.json").string(); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const store::CompiledRule* rule = store_->snapshot()->find("web");
    if (rule != nullptr) {
      for (const store::AllowEntry& e : rule->rule().ips) out.push_back(e.ip);
    }
    return out;
  }

  std::vector<std::string> storedEntries() const {
    std::ifstream in(policyPath());
    std::stringstream text;
    text << in.rdbuf();
    auto rules = store::decodePolicyFile(text.str());
    std::vector<std::string> out;
    if (rules && rules->contains("web")) {
      for (const store::AllowEntry& e : rules->at("web")->ips) out.push_back(e.ip);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  SteppingLocator locator_;
  throttle::SigninRegulator regulator_{{}};
  std::unique_ptr<SelfService> service_;
};

TEST_F(GapTest, RechecksAfterTheLookup) {
  auto edit = [&](std::function<void(store::ProxyRule*)> change) {
    return
        [this, change] { store_->update([&](store::Draft& draft) { change(draft.edit("web")); }); };
  };
  struct Case {
    const char* what;
    std::function<void()> during;
    PublicResult want;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"rule removed",
       [&] { store_->update([](store::Draft& draft) { draft.erase("web"); }); },
       {.error = "rule removed"},
       {}},
      {"address added meanwhile",
       edit([](store::ProxyRule* r) {
         r->ips.push_back({"203.0.113.9", Time{}, "old"});
       }),
       {.ok = true, .proxy_name = "web", .ip = "203.0.113.9"},
       {"203.0.113.9"}},
      {"switch off and token replaced meanwhile",
       edit([](store::ProxyRule* r) {
         r->ip_allowlist = false;
         r->token = "other";
       }),
       {.ok = true, .proxy_name = "web", .ip = "203.0.113.9"},
       {"203.0.113.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    locator_.during = c.during;
    const PublicResult got =
        runToEnd(addAddress(*service_, Context{}, {kToken, " 203.0.113.9\n"}, ""));
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.proxy_name, c.want.proxy_name);
    EXPECT_EQ(got.ip, c.want.ip);
    EXPECT_FALSE(got.country_refused);
    EXPECT_EQ(entries(), c.entries);
    // What is in force is what is stored.
    EXPECT_EQ(storedEntries(), c.entries);
    TearDown();
  }
}

TEST_F(GapTest, LabelComesFromTheLookupAndTheCallerAddressFillsAnEmptyIP) {
  const PublicResult got =
      runToEnd(addAddress(*service_, Context{}, {kToken, "  "}, "2001:db8::1"));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.ip, "2001:db8::1");
  const store::AllowEntry& e = store_->snapshot()->find("web")->rule().ips.at(0);
  EXPECT_EQ(e.location, "Town, Region, DEland");
  EXPECT_NE(e.added_at, Time{});
}

// A self-service add stores a self-service entry with the rule's lifetime
// (by the store's clock), answers its expiry, and refuses a ttl that is not
// a lifetime before looking at anything else.
TEST_F(GapTest, ExpiryOfTheEntryAndItsReply) {
  const Time now{1'800'000'000, 250'000'000};
  store_->setClock([&] { return now; });
  store_->update([](store::Draft& draft) { draft.edit("web")->self_service_ttl = "8h"; });
  const PublicResult got =
      runToEnd(addAddress(*service_, Context{}, {kToken, "203.0.113.9", " 2h "}, ""));
  ASSERT_TRUE(got.ok) << got.error;
  const Time expiry{now.seconds + 2 * 3600, now.nanos};
  EXPECT_EQ(got.expires_at, expiry);
  const store::AllowEntry& e = store_->snapshot()->find("web")->rule().ips.at(0);
  EXPECT_EQ(e.expires_at, expiry);
  EXPECT_TRUE(e.self_service);

  // In whole seconds, first of the keys.
  http::Response response;
  sendPublicResult(response, got);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), R"({"expiresAt":"2027-01-15T10:00:00Z","ip":"203.0.113.9","ok":true,)"
                             R"("proxyName":"web"})"
                             "\n");

  const PublicResult bad = runToEnd(addAddress(*service_, Context{}, {kToken, "", "2 hours"}, ""));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, R"(ttl: "2 hours" is not a lifetime from 1s to 3650d (like 30m, 8h or 7d))");
  EXPECT_FALSE(bad.unknown_token);
}

}  // namespace
}  // namespace quaylock::selfservice
