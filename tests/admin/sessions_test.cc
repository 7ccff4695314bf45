/*
 * Checks how console sessions are made, renewed, evicted and ended, how they are shared through a
 * replica, and what the cookie and credential helpers accept. Time is a variable the tests move by
 * hand, and every lookup is given the policy snapshot it must judge token sessions by. Identifiers
 * go to the caller, while the replica and the calls that take in its sessions work with keys, the
 * hashes of those identifiers. A recording replica notes what it is told, and coroutines are run
 * to their end on an event loop of their own, so each test stays sequential.
 */
#include "admin/sessions.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/credentials.h"
#include "admin/gate.h"
#include "http/request.h"
#include "store/state.h"

namespace quaylock::admin {
namespace {

constexpr std::string_view kToken = "tok-web";

// A policy of rules by name; a rule given a token has its allowlist on.
store::Snapshot policyOf(std::vector<std::pair<std::string, store::ProxyRule>> rules) {
  // The draft starts from an empty state, so the snapshot holds the given rules and no others.
  store::Draft draft(std::make_shared<const store::State>());
  for (auto& [name, rule] : rules) draft.put(name, std::move(rule));
  return std::move(draft).build();
}

// The allowlist is on by default because a token session holds only while its rule has it on; a
// test turns it off to see the session end.
store::ProxyRule ruleWith(std::string_view token, bool ip_allowlist = true) {
  store::ProxyRule rule;
  rule.token = std::string(token);
  rule.ip_allowlist = ip_allowlist;
  return rule;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // Well past the clock's epoch, so a default time point lies far in the past.
  SessionClock::time_point t_ = SessionClock::time_point() + std::chrono::hours(1000);
  // Reads the fixture's time at each call, so moving t_ also moves time for a store already built.
  SessionStore::Now now_ = [this] { return t_; };
  store::Snapshot policy_ = policyOf({{"web", ruleWith(kToken)}});
};

TEST_F(SessionStoreTest, IdentifierIs64LowerHexDigits) {
  SessionStore sessions(now_);
  std::optional<std::string> id = sessions.createAdmin();
  ASSERT_TRUE(id);
  // 64 hex digits at four bits each make 256 bits.
  ASSERT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*id, *sessions.createAdmin());
}

TEST_F(SessionStoreTest, ValidUntilExpiryAndExtendedByEachUse) {
  SessionStore sessions(now_);
  const std::string id = *sessions.createScoped("web", kToken);
  t_ += kSessionLifetime;  // exactly at expiry: still valid
  std::optional<SessionInfo> found = sessions.lookup(id, *policy_);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->scoped);
  EXPECT_EQ(found->proxy_name, "web");
  // A lookup renews as well as finds: the expiry is counted from this use, not from the sign-in.
  EXPECT_EQ(found->expires, t_ + kSessionLifetime);

  // Used every 47 hours it never lapses.
  for (int i = 0; i < 5; ++i) {
    // One hour less than the cookie's Max-Age of 172800 seconds, which is 48 hours.
    t_ += std::chrono::hours(47);
    ASSERT_TRUE(sessions.lookup(id, *policy_)) << i;
  }
  t_ += kSessionLifetime + std::chrono::seconds(1);
  EXPECT_FALSE(sessions.lookup(id, *policy_));
  // The failed lookup also removed the session; no sweep was needed.
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(SessionStoreTest, ExpiredSessionsAreSweptWithoutBeingPresented) {
  SessionStore sessions(now_);
  for (int i = 0; i < 3; ++i) sessions.createAdmin();
  t_ += std::chrono::hours(24);
  const std::string young = *sessions.createAdmin();
  t_ += std::chrono::hours(25);  // the first three are past their expiry
  // Time passing removes nothing by itself: expired sessions count towards the size until a lookup
  // or a sweep meets them.
  EXPECT_EQ(sessions.size(), 4u);
  sessions.sweep();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.lookup(young, *policy_));
}

TEST_F(SessionStoreTest, SignInAtTheCapEvictsTheSoonestToExpire) {
  SessionStore sessions(now_, {.admin = 3});
  const std::string a = *sessions.createAdmin();
  // The one-second steps give every session an expiry of its own, so which one is soonest is never
  // a tie.
  t_ += std::chrono::seconds(1);
  const std::string b = *sessions.createAdmin();
  t_ += std::chrono::seconds(1);
  const std::string c = *sessions.createAdmin();
  t_ += std::chrono::seconds(1);
  ASSERT_TRUE(sessions.lookup(a, *policy_));  // a now expires last
  // Counting from the first sign-in, b was last used at 1 s, c at 2 s and a at 3 s, so b makes
  // room for d. The new sign-in is never the one refused.
  const std::string d = *sessions.createAdmin();
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(sessions.lookup(b, *policy_));
  EXPECT_TRUE(sessions.lookup(a, *policy_));
  EXPECT_TRUE(sessions.lookup(c, *policy_));
  EXPECT_TRUE(sessions.lookup(d, *policy_));
}

TEST_F(SessionStoreTest, RemoveEndsTheSession) {
  SessionStore sessions(now_);
  const std::string id = *sessions.createAdmin();
  sessions.remove(id);
  // Removing an identifier the store does not know does nothing.
  sessions.remove("not-a-session");
  EXPECT_FALSE(sessions.lookup(id, *policy_));
  EXPECT_FALSE(sessions.lookup("", *policy_));
}

// The session is bound to a rule's name, its token and its allowlist being on. All three must
// still hold in the policy passed to lookup; other changes to the rule leave the session alone.
TEST_F(SessionStoreTest, TokenSessionEndsOnceItsRuleNoLongerHoldsItsToken) {
  store::ProxyRule more_entries = ruleWith(kToken);
  more_entries.ips.push_back({"203.0.113.7"});
  more_entries.allowed_countries = {"DE"};
  struct Case {
    const char* what;
    store::Snapshot policy;
    bool holds;
  };
  const Case cases[] = {
      {"unchanged", policy_, true},
      {"entries and countries changed", policyOf({{"web", more_entries}}), true},
      {"token rotated", policyOf({{"web", ruleWith("tok-new")}}), false},
      {"rule removed", policyOf({}), false},
      {"removed and added again", policyOf({{"web", ruleWith("tok-again")}}), false},
      {"allowlist off, token kept", policyOf({{"web", ruleWith(kToken, false)}}), false},
      {"token emptied", policyOf({{"web", ruleWith("")}}), false},
      {"token moved to another rule", policyOf({{"other", ruleWith(kToken)}}), false},
  };
  for (const Case& c : cases) {
    // A new store for each case, since a lookup that fails ends the session for good.
    SessionStore sessions(now_);
    const std::string scoped = *sessions.createScoped("web", kToken);
    const std::string admin = *sessions.createAdmin();
    EXPECT_EQ(sessions.lookup(scoped, *c.policy).has_value(), c.holds) << c.what;
    // Administrator sessions hang on no rule, so no policy here ends them.
    EXPECT_TRUE(sessions.lookup(admin, *c.policy)) << c.what;
    // Ended, not merely refused: the old policy back does not revive it.
    EXPECT_EQ(sessions.lookup(scoped, *policy_).has_value(), c.holds) << c.what;
    EXPECT_EQ(sessions.size(), c.holds ? 2u : 1u) << c.what;
  }
}

TEST_F(SessionStoreTest, AdministratorAndTokenSessionsHaveCapsOfTheirOwn) {
  std::vector<std::pair<std::string, store::ProxyRule>> rules;
  // Each rule has a token of its own, so the cap per token plays no part and only the two overall
  // caps are tested.
  for (int i = 0; i < 10; ++i)
    rules.emplace_back("r" + std::to_string(i), ruleWith("t" + std::to_string(i)));
  const store::Snapshot policy = policyOf(rules);
  SessionStore sessions(now_, {.admin = 2, .token = 3});

  const std::string a1 = *sessions.createAdmin();
  t_ += std::chrono::seconds(1);
  const std::string a2 = *sessions.createAdmin();
  std::vector<std::string> scoped;
  for (int i = 0; i < 10; ++i) {
    t_ += std::chrono::seconds(1);
    scoped.push_back(*sessions.createScoped("r" + std::to_string(i), "t" + std::to_string(i)));
  }
  // Two administrators and three token sessions: ten token sign-ins pushed out only each other.
  EXPECT_EQ(sessions.size(), 5u);
  EXPECT_TRUE(sessions.lookup(a1, *policy));
  t_ += std::chrono::seconds(1);  // a1 still expires first
  EXPECT_TRUE(sessions.lookup(a2, *policy));
  // With room for three, the sign-ins for r7, r8 and r9 are the ones left.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sessions.lookup(scoped[i], *policy).has_value(), i >= 7) << i;

  // Administrators crowd out only administrators.
  t_ += std::chrono::seconds(1);
  // Both administrator places are taken, so a1, looked up a second before a2, has to go.
  const std::string a3 = *sessions.createAdmin();
  EXPECT_FALSE(sessions.lookup(a1, *policy));
  EXPECT_TRUE(sessions.lookup(a2, *policy));
  EXPECT_TRUE(sessions.lookup(a3, *policy));
  for (int i = 7; i < 10; ++i) EXPECT_TRUE(sessions.lookup(scoped[i], *policy)) << i;
}

TEST_F(SessionStoreTest, ATokenKeepsItsMostRecentlyUsedSessions) {
  const store::Snapshot policy =
      policyOf({{"web", ruleWith(kToken)}, {"other", ruleWith("tok-other")}});
  SessionStore sessions(now_, {.per_token = 3});
  // Signed in before all the others, so an eviction by age across tokens would take this one
  // first.
  const std::string other = *sessions.createScoped("other", "tok-other");
  std::vector<std::string> web;
  for (int i = 0; i < 3; ++i) {
    t_ += std::chrono::seconds(1);
    web.push_back(*sessions.createScoped("web", kToken));
  }
  t_ += std::chrono::seconds(1);
  ASSERT_TRUE(sessions.lookup(web[0], *policy));  // used last now
  // The order of last use is now web[1], web[2], web[0]. The fourth sign-in takes the place of
  // web[1] and the fifth that of web[2].
  for (int i = 0; i < 2; ++i) {
    t_ += std::chrono::seconds(1);
    web.push_back(*sessions.createScoped("web", kToken));
  }
  // web[1] and web[2] went, least recently used first; the other token's
  // session is untouched.
  const bool live[] = {true, false, false, true, true};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sessions.lookup(web[i], *policy).has_value(), live[i]) << i;
  EXPECT_TRUE(sessions.lookup(other, *policy));
  // Three sessions for the first token and one for the other.
  EXPECT_EQ(sessions.size(), 4u);
}

// Records what a store tells its replica: "save <key>" and "erase <key>".
class RecordingReplica : public SessionReplica {
 public:
  void save(const std::string& key, const SessionInfo&) override { told.push_back("save " + key); }
  // Key and session are taken by value so that they live in the coroutine's frame, however long it
  // is suspended. The call is noted before it may be refused, so a test sees failed saves too.
  boost::asio::awaitable<Status> saveNow(std::string key, SessionInfo) override {
    told.push_back("save now " + key);
    if (refuse_saves) co_return fail("etcd: no member answered");
    co_return Status();
  }
  boost::asio::awaitable<void> eraseNow(std::string key) override {
    told.push_back("erase now " + key);
    co_return;
  }
  void erase(const std::string& key) override { told.push_back("erase " + key); }
  boost::asio::awaitable<std::optional<SessionInfo>> find(std::string key) override {
    // Counted before the search, so misses count as well.
    ++finds;
    auto it = held.find(key);
    co_return it == held.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> told;
  // Filled by the tests and keyed as the replica is, by session key. Saving does not add to it.
  std::map<std::string, SessionInfo> held;
  int finds = 0;
  bool refuse_saves = false;
};

// Runs one coroutine to its end before returning: run() comes back once the loop has no work left.
// The handler drops any exception, so callers judge by what the replica was told.
void runNow(boost::asio::awaitable<void> work) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(work), [](std::exception_ptr) {});
  io.run();
}

Status publishNow(SessionStore& sessions, std::string id) {
  boost::asio::io_context io;
  // Starts as a failure, so work that never reached its handler cannot pass for a success.
  Status out = fail("not run");
  boost::asio::co_spawn(io, sessions.publish(std::move(id)),
                        [&](std::exception_ptr, Status s) { out = std::move(s); });
  io.run();
  return out;
}

bool fetchNow(SessionStore& sessions, std::string id) {
  boost::asio::io_context io;
  bool found = false;
  boost::asio::co_spawn(io, sessions.fetch(std::move(id)),
                        [&](std::exception_ptr, bool f) { found = f; });
  io.run();
  return found;
}

TEST(SessionKey, IsTheSHA256OfTheIdentifierInHex) {
  // The published SHA-256 example for "abc", which pins both the hash and the lower-case hex.
  EXPECT_EQ(sessionKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sessionKey("").size(), 64u);
}

// Every session made, renewed or ended here reaches the replica under its
// key, never its identifier; what expires, and what came from the replica,
// is not told back.
TEST_F(SessionStoreTest, TellsTheReplicaWhatChangesHere) {
  const store::Snapshot rotated = policyOf({{"web", ruleWith("tok-new")}});
  struct Case {
    const char* what;
    // Does one thing to the store and returns what the replica should have been told for it. The
    // time is passed by reference so that a case can move the clock the store reads.
    std::function<std::vector<std::string>(SessionStore&, SessionClock::time_point&)> act;
  };
  const Case cases[] = {
      {"sign-in: published, and waited for",
       [](SessionStore& s, auto&) {
         // Making a session tells the replica nothing yet; publishing does, so no other message is
         // expected here.
         const std::string id = *s.createAdmin();
         publishNow(s, id);
         // An identifier with no session behind it is not sent on.
         publishNow(s, "not-a-session");
         return std::vector{"save now " + sessionKey(id)};
       }},
      {"removed",
       [](SessionStore& s, auto&) {
         const std::string id = *s.createAdmin();
         s.remove(id);
         return std::vector{"erase " + sessionKey(id)};
       }},
      {"sign-out: waited for",
       [](SessionStore& s, auto&) {
         const std::string id = *s.createAdmin();
         // Ending waits for the replica to erase the session, where remove above only leaves word.
         runNow(s.end(id));
         return std::vector{"erase now " + sessionKey(id)};
       }},
      {"used soon after: nothing to tell",
       [this](SessionStore& s, auto& t) {
         const std::string id = *s.createAdmin();
         // One second short of the interval: the lookup still renews the session here, but the
         // replica is spared the write.
         t += kSessionShareInterval - std::chrono::seconds(1);
         s.lookup(id, *policy_);
         return std::vector<std::string>{};
       }},
      {"used after the interval: renewed once",
       [this](SessionStore& s, auto& t) {
         const std::string id = *s.createAdmin();
         t += kSessionShareInterval;
         s.lookup(id, *policy_);
         // The first lookup has just shared the new expiry, so the interval starts afresh and this
         // one stays silent.
         s.lookup(id, *policy_);
         return std::vector{"save " + sessionKey(id)};
       }},
      // Another instance may not have seen the rule yet: each checks it.
      {"token rotated: ended here only",
       [&rotated](SessionStore& s, auto&) {
         const std::string id = *s.createScoped("web", kToken);
         s.lookup(id, *rotated);
         return std::vector<std::string>{};
       }},
      {"evicted at the cap",
       [](SessionStore& s, auto& t) {
         const std::string a = *s.createAdmin();
         t += std::chrono::seconds(1);
         s.createAdmin();
         t += std::chrono::seconds(1);
         s.createAdmin();  // the third at a cap of two: the first goes
         return std::vector{"erase " + sessionKey(a)};
       }},
      {"expired",
       [](SessionStore& s, auto& t) {
         const std::string id = *s.createAdmin();
         t += kSessionLifetime + std::chrono::seconds(1);
         // No erase is expected although the session is gone from here.
         s.sweep();
         return std::vector<std::string>{};
       }},
      {"adopted and dropped",
       [](SessionStore& s, auto& t) {
         // Adopting and dropping take a key as it is, without hashing it. Telling the replica of
         // either would only send its own news back.
         s.adopt("k1", SessionInfo{.expires = t + std::chrono::hours(1), .lease = 7});
         s.drop("k1");
         return std::vector<std::string>{};
       }},
  };
  for (const Case& c : cases) {
    RecordingReplica replica;
    // Declared after the replica, so the store goes first and never holds a pointer to a destroyed
    // one. The clock is not set back between cases, which does no harm as each store starts empty.
    SessionStore sessions(now_, {.admin = 2});
    sessions.setReplica(&replica);
    const std::vector<std::string> want = c.act(sessions, t_);
    EXPECT_EQ(replica.told, want) << c.what;
  }
}

// A sign-in whose session the replica could not store fails: the session
// is ended here, and there in case the write went through after all.
TEST_F(SessionStoreTest, ASessionTheReplicaCouldNotStoreIsEnded) {
  RecordingReplica replica;
  replica.refuse_saves = true;
  SessionStore sessions(now_);
  sessions.setReplica(&replica);
  const std::string id = *sessions.createAdmin();
  EXPECT_FALSE(publishNow(sessions, id));
  EXPECT_FALSE(sessions.lookup(id, *policy_));
  // The order matters: the erase has to follow the save it may need to undo.
  EXPECT_EQ(replica.told, (std::vector{"save now " + sessionKey(id), "erase " + sessionKey(id)}));
  // A refusal leaves the store usable, and the next sign-in is kept.
  replica.refuse_saves = false;
  const std::string kept = *sessions.createAdmin();
  EXPECT_TRUE(publishNow(sessions, kept));
  EXPECT_TRUE(sessions.lookup(kept, *policy_));
}

TEST_F(SessionStoreTest, SessionsOfOtherInstancesAreTakenInAndEnded) {
  RecordingReplica replica;
  SessionStore sessions(now_);
  sessions.setReplica(&replica);
  const std::string theirs = "their-session";
  const std::string scoped = "their-token-session";
  sessions.adopt(sessionKey(theirs), {.expires = t_ + std::chrono::hours(1), .lease = 5});
  // The token travels as a hash, which is enough to check it against the rule's token here.
  sessions.adopt(sessionKey(scoped), {.expires = t_ + std::chrono::hours(1),
                                      .scoped = true,
                                      .proxy_name = "web",
                                      .token_hash = hashToken(kToken),
                                      .lease = 6});
  // The session was taken in by key, and the lookup by identifier finds it because it hashes the
  // identifier first.
  std::optional<SessionInfo> found = sessions.lookup(theirs, *policy_);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->scoped);
  EXPECT_EQ(found->lease, 5);
  found = sessions.lookup(scoped, *policy_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->proxy_name, "web");
  // Still bound to its token here: a rotation seen here ends it.
  EXPECT_FALSE(sessions.lookup(scoped, *policyOf({{"web", ruleWith("tok-new")}})));

  // Used here since: an older copy does not shorten it.
  sessions.adopt(sessionKey(theirs), {.expires = t_ + std::chrono::minutes(1), .lease = 5});
  // Past the one minute of the older copy, so the lookup succeeds only if the longer expiry,
  // renewed by the first lookup, was kept.
  t_ += std::chrono::minutes(2);
  EXPECT_TRUE(sessions.lookup(theirs, *policy_));

  sessions.drop(sessionKey(theirs));
  EXPECT_FALSE(sessions.lookup(theirs, *policy_));
  // Already past its expiry: not taken in.
  sessions.adopt(sessionKey("late"), {.expires = t_ - std::chrono::seconds(1), .lease = 9});
  EXPECT_FALSE(sessions.lookup("late", *policy_));
}

TEST_F(SessionStoreTest, ARereadDropsWhatTheReplicaNoLongerHoldsButKeepsUnsharedSessions) {
  SessionStore sessions(now_);
  const std::string mine = *sessions.createAdmin();  // never reached the replica: no lease
  sessions.adopt(sessionKey("kept"), {.expires = t_ + std::chrono::hours(1), .lease = 1});
  sessions.adopt(sessionKey("gone"), {.expires = t_ + std::chrono::hours(1), .lease = 2});
  // Two sessions are missing from the list. The one with a lease was once in the replica and must
  // have ended there, so it goes; the one without was never shared, so its absence says nothing
  // and it stays.
  sessions.keepOnly({sessionKey("kept")});
  EXPECT_TRUE(sessions.lookup(mine, *policy_));
  EXPECT_TRUE(sessions.lookup("kept", *policy_));
  EXPECT_FALSE(sessions.lookup("gone", *policy_));
}

TEST_F(SessionStoreTest, AMissAsksTheReplicaOnce) {
  RecordingReplica replica;
  replica.held[sessionKey("made-elsewhere")] = {.expires = t_ + std::chrono::hours(1), .lease = 3};
  SessionStore sessions(now_);
  EXPECT_FALSE(fetchNow(sessions, "made-elsewhere"));  // no replica: nothing asked
  sessions.setReplica(&replica);
  // An empty identifier is turned away before the replica is asked, as the count of zero shows.
  EXPECT_FALSE(fetchNow(sessions, ""));
  EXPECT_EQ(replica.finds, 0);
  EXPECT_FALSE(fetchNow(sessions, "unknown"));
  EXPECT_TRUE(fetchNow(sessions, "made-elsewhere"));
  // One question for the unknown session and one for the one found.
  EXPECT_EQ(replica.finds, 2);
  // Fetching put the session into the store, so an ordinary lookup now finds it.
  EXPECT_TRUE(sessions.lookup("made-elsewhere", *policy_));
}

TEST(SessionCookie, FormsAndFirstCookieWins) {
  // 172800 seconds are 48 hours. The flag only adds Secure at the end, and the rest of the text is
  // the same.
  EXPECT_EQ(sessionCookie("ab12", false),
            "quaylock_sid=ab12; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(sessionCookie("ab12", true),
            "quaylock_sid=ab12; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax; Secure");
  // Max-Age=0 makes the browser drop the cookie at once. The path must be the one it was set with,
  // or the browser takes it for a different cookie.
  EXPECT_EQ(clearingCookie(), "quaylock_sid=; Path=/; Max-Age=0");

  http::Request request;
  // The name is found behind another cookie in the same header, and the first header wins over the
  // second.
  request.addHeader("Cookie", "other=1; quaylock_sid=first");
  request.addHeader("Cookie", "quaylock_sid=second");
  EXPECT_EQ(sessionId(request), "first");
  http::Request none;
  EXPECT_EQ(sessionId(none), "");
}

TEST(Credentials, ExactBytesOnly) {
  Config config{.plugin_user = "admin", .plugin_password = "s3cret"};
  EXPECT_TRUE(config.authRequired());
  EXPECT_TRUE(credentialsOK(config, "admin", "s3cret"));
  // Each pair is one step from the right one: a letter's case, a trailing blank, or an empty half.
  // Nothing is trimmed or folded before comparing.
  for (auto [user, pass] : {std::pair{"Admin", "s3cret"},
                            {"admin", "s3cret "},
                            {"admin", "S3cret"},
                            {"admin", ""},
                            {"", "s3cret"},
                            {"admin ", "s3cret"}}) {
    EXPECT_FALSE(credentialsOK(config, user, pass)) << user << "/" << pass;
  }
  // A single blank counts as a password that is set.
  config.plugin_password = " ";
  EXPECT_TRUE(config.authRequired());
  // Sign-in is required only when both user and password are set; either one empty turns it off.
  for (auto [user, pass] : {std::pair{"u", ""}, {"", "p"}, {"", ""}}) {
    EXPECT_FALSE((Config{.plugin_user = user, .plugin_password = pass}.authRequired()));
  }
}

}  // namespace
}  // namespace quaylock::admin
