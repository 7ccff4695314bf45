// The etcd client against real members (Debian's etcd 3.4) on loopback.
#include "etcd/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "etcd/etcd_cluster.h"

namespace quaylock::etcd {
namespace {

namespace asio = boost::asio;
using etcd_test::EtcdCluster;
using etcd_test::SharedClusterTest;
using std::chrono::milliseconds;

// Runs a call on the test's io_context to its end. Watches opened on it
// stay usable across calls.
template <class T>
T await(asio::io_context& ioc, asio::awaitable<T> work) {
  // Stays empty when the coroutine throws: the handler then gets a default-made value that stands
  // for nothing.
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  // A context whose run() has used up its work counts as stopped, and a second run() on it would
  // return at once. Without this, the second call on the same context would leave `out` empty and
  // the last line would read from nothing.
  ioc.restart();
  // Returns only when the context has no work left, so the handler has filled `failure` or `out`
  // by the next line. An operation still pending on the context from elsewhere would hold the call
  // here as well.
  ioc.run();
  // Comes before `out` is touched, since a coroutine that threw has left no value in it. The
  // exception reaches the test as if the call had been an ordinary function.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Passes the URLs through parseEndpoints as one comma-separated list, keeping their order; the
// tests below rely on the first one being asked first. Endpoints already set in `options` are
// overwritten. The checks are EXPECT because ASSERT needs a function returning void.
std::unique_ptr<Client> makeClient(const std::vector<std::string>& urls,
                                   ClientOptions options = {}) {
  std::string list;
  for (const std::string& u : urls) list += (list.empty() ? "" : ",") + u;
  Result<std::vector<Endpoint>> endpoints = parseEndpoints(list);
  EXPECT_TRUE(endpoints.has_value());
  options.endpoints = *endpoints;
  Result<std::unique_ptr<Client>> client = Client::make(std::move(options));
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // result that holds a value. The same holds for the checks below.
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return std::move(*client);
}

// Tests share one three-member cluster; each works under its own prefix.
class EtcdClientTest : public SharedClusterTest {
 protected:
  // The shared cluster is set up by the base class, so that comes first, and cluster_ is read only
  // once clusterMissing() has said no. On the early return client_ stays null.
  void SetUp() override {
    SharedClusterTest::SetUp();
    if (clusterMissing()) return;
    client_ = makeClient(cluster_->urls());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return await(ioc_, std::move(work));
  }

  // Members are destroyed in reverse order, so client_ goes before the context. Watches held by a
  // test body are gone before either, since the body's locals end before the fixture does.
  asio::io_context ioc_;  // before what holds sockets on it
  std::unique_ptr<Client> client_;
};

TEST_F(EtcdClientTest, PutRangeAndDeleteKeysAndPrefixes) {
  Result<int64_t> first = run(client_->put("/kv/a", "one"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  Result<int64_t> second = run(client_->put("/kv/a", "two"));
  ASSERT_TRUE(second.has_value());
  // Every write moves the revision of the whole store forward, so a later put of the same key
  // reports a larger one.
  EXPECT_GT(*second, *first);
  // The length is given because the value begins with a zero byte: taken as a C string it would be
  // empty. One zero, the five letters and 0xff make 7 bytes, which must come back unchanged.
  ASSERT_TRUE(run(client_->put("/kv/b", std::string("\0bytes\xff", 7))).has_value());
  // '0' is the byte right after '/', so "/kv0" is the first key past the prefix "/kv/" and the
  // exclusive end of its range. An end set one too far would bring this key into the reads and the
  // delete below.
  ASSERT_TRUE(run(client_->put("/kv0", "outside the prefix")).has_value());

  Result<RangeResult> a = run(client_->range("/kv/a"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_EQ(a->kvs.size(), 1u);
  EXPECT_EQ(a->kvs[0].value, "two");
  // The second put keeps the revision at which the key was created and moves only mod_revision;
  // version counts the writes since the creation, here two.
  EXPECT_EQ(a->kvs[0].create_revision, *first);
  EXPECT_EQ(a->kvs[0].mod_revision, *second);
  EXPECT_EQ(a->kvs[0].version, 2);
  // This is the revision of the store at the time of the read, not of the key, so the later puts
  // of "/kv/b" and "/kv0" have moved it on.
  EXPECT_GE(a->revision, *second);

  Result<RangeResult> all = run(client_->range("/kv/", true));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[1].key, "/kv/b");
  EXPECT_EQ(all->kvs[1].value, std::string("\0bytes\xff", 7));
  // A limit cuts the keys returned but not the count: one of two comes back, count still says 2,
  // and `more` tells that something was left out.
  Result<RangeResult> limited = run(client_->range("/kv/", true, 1));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->kvs.size(), 1u);
  EXPECT_EQ(limited->count, 2);
  EXPECT_TRUE(limited->more);

  // A member named by host name: resolved, each address tried in turn.
  std::string by_name = cluster_->url(0);
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  // The temporary client lives to the end of the full expression, and so until the call has
  // finished.
  Result<RangeResult> named = run(makeClient({by_name})->range("/kv/a"));
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->kvs.size(), 1u);

  // A key that does not exist is a successful read with no entries, not an error. awaitGone below
  // depends on this difference.
  Result<RangeResult> missing = run(client_->range("/kv/none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->kvs.empty());

  Result<DeleteResult> deleted = run(client_->deleteRange("/kv/", true));
  ASSERT_TRUE(deleted.has_value());
  // "/kv/a" and "/kv/b"; the two writes of "/kv/a" count as one key.
  EXPECT_EQ(deleted->deleted, 2);
  Result<RangeResult> left = run(client_->range("/kv0"));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->kvs.size(), 1u);
}

// Compare-and-swap as the store will use it: create only when absent,
// replace only the version read; a lost race reads the winner at once.
TEST_F(EtcdClientTest, TxnSwapsOnlyWhatWasRead) {
  const std::string key = "/cas/policy";
  // Both outcomes are settled in one transaction: if the key exists, the put is left out and the
  // get returns what is there, with no gap in which another writer could change it.
  auto create = [&](std::string value) {
    return Txn{.compare = {Compare::absent(key)},
               .success = {Op::put(key, std::move(value))},
               .failure = {Op::get(key)}};
  };
  Result<TxnResult> created = run(client_->txn(create("v1")));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(created->succeeded);

  Result<TxnResult> again = run(client_->txn(create("v1 again")));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->succeeded);
  // There is one result for each operation of the branch that ran, here the single get of
  // `failure`.
  ASSERT_EQ(again->results.size(), 1u);
  ASSERT_EQ(again->results[0].kvs.size(), 1u);
  EXPECT_EQ(again->results[0].kvs[0].value, "v1");
  // The revision a swap must name: it matches as long as nobody has written the key since this
  // read.
  const int64_t read_at = again->results[0].kvs[0].mod_revision;

  auto swap = [&](int64_t revision, std::string value) {
    return Txn{.compare = {Compare::modRevision(key, revision)},
               .success = {Op::put(key, std::move(value))},
               .failure = {Op::get(key)}};
  };
  Result<TxnResult> swapped = run(client_->txn(swap(read_at, "v2")));
  ASSERT_TRUE(swapped.has_value());
  EXPECT_TRUE(swapped->succeeded);

  // A writer still holding the old revision loses, and sees v2.
  Result<TxnResult> stale = run(client_->txn(swap(read_at, "v2 from a stale reader")));
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->succeeded);
  ASSERT_EQ(stale->results[0].kvs.size(), 1u);
  EXPECT_EQ(stale->results[0].kvs[0].value, "v2");
  // A transaction's revision is also the mod_revision of what it wrote, so the winner can make its
  // next swap without reading the key again.
  EXPECT_EQ(stale->results[0].kvs[0].mod_revision, swapped->revision);

  // The stale swap wrote nothing, so the key still stands at the revision of the successful one
  // and the comparison holds.
  Result<TxnResult> removed = run(client_->txn(Txn{
      .compare = {Compare::modRevision(key, swapped->revision)}, .success = {Op::remove(key)}}));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->succeeded);
  ASSERT_EQ(removed->results.size(), 1u);
  EXPECT_EQ(removed->results[0].deleted, 1);
}

// Polls until the key is gone (a lease runs out on the leader's clock).
bool awaitGone(Client& client, const std::string& key, asio::io_context& ioc) {
  // The limit is far above the one-second lease it is used for, as the server may remove the key
  // some time after the lease has run out. It only bounds a failing run; a passing one ends at the
  // first empty read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed read does not count as gone: the loop tries again until the deadline.
    Result<RangeResult> read = await(ioc, client.range(key));
    if (read && read->kvs.empty()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// A read at one member asks that member alone, so that a member that does
// not serve is never answered for by another; keys only brings no values.
// passOver moves the member asked first, only when it is that one.
TEST_F(EtcdClientTest, ReadAtAsksOneMemberAloneAndPassOverLeavesIt) {
  Result<int64_t> put = run(client_->put("/probe/a", "a value not wanted"));
  ASSERT_TRUE(put.has_value());
  const std::string live = cluster_->urls()[0];
  const std::string dead = "http://127.0.0.1:1";
  // The dead member comes first, so a readAt that went by the list instead of the endpoint named
  // would start at the wrong one. Nothing is expected to listen on port 1, so connecting there
  // fails.
  std::unique_ptr<Client> client = makeClient({dead, live});
  // With nothing to compare, the success branch always runs. One key exists and the other does
  // not, so the results show both cases.
  const Txn keys{.success = {Op::getKeysOnly("/probe/a"), Op::getKeysOnly("/probe/none")}};

  Result<TxnResult> at_live = run(client->readAt(live, keys, milliseconds(2000)));
  ASSERT_TRUE(at_live.has_value()) << at_live.error().message;
  ASSERT_EQ(at_live->results.size(), 2u);
  ASSERT_EQ(at_live->results[0].kvs.size(), 1u);
  EXPECT_EQ(at_live->results[0].kvs[0].mod_revision, *put);
  EXPECT_EQ(at_live->results[0].kvs[0].value, "");
  EXPECT_TRUE(at_live->results[1].kvs.empty());

  Result<TxnResult> at_dead = run(client->readAt(dead, keys, milliseconds(2000)));
  // The live member is in this client's list too, so an answer here could only mean that the read
  // had moved on to it.
  ASSERT_FALSE(at_dead.has_value());
  EXPECT_TRUE(at_dead.error().message.starts_with("etcd " + dead + ": read "))
      << at_dead.error().message;

  const std::string other = cluster_->urls()[1];
  std::unique_ptr<Client> two = makeClient({live, other});
  // The rounds share one client. At first `live` is asked; passing it over moves the client to
  // `other`; passing `live` over once more changes nothing, because it is no longer the one asked
  // first. A passOver that moved on regardless would come back to `live` in the third round.
  for (const auto& [pass_over, answers] :
       {std::pair{std::string(), live}, {live, other}, {live, other}}) {
    if (!pass_over.empty()) two->passOver(pass_over);
    Result<MemberStatus> status = run(two->memberStatus());
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->endpoint, answers) << pass_over;
  }
}

TEST_F(EtcdClientTest, LeasesKeepKeysWhileRenewedAndRemoveThemWhenTheyEnd) {
  Result<Lease> short_lease = run(client_->leaseGrant(std::chrono::seconds(1)));
  ASSERT_TRUE(short_lease.has_value()) << short_lease.error().message;
  EXPECT_GT(short_lease->id, 0);
  ASSERT_TRUE(run(client_->put("/lease/session", "s", short_lease->id)).has_value());
  Result<RangeResult> held = run(client_->range("/lease/session"));
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->kvs.size(), 1u);
  // The key carries the id of its lease, which is what makes it go when the lease ends.
  EXPECT_EQ(held->kvs[0].lease, short_lease->id);
  Result<Lease> renewed = run(client_->leaseKeepAlive(short_lease->id));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
  EXPECT_EQ(renewed->id, short_lease->id);
  EXPECT_GT(renewed->ttl, 0);

  ASSERT_TRUE(awaitGone(*client_, "/lease/session", ioc_));
  // The key's removal shows that the lease has ended, so renewing it must come back as an error
  // and not as a lease with no time left.
  Result<Lease> late = run(client_->leaseKeepAlive(short_lease->id));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message.find("the lease has expired"), std::string::npos)
      << late.error().message;

  // Revoking ends a lease, and its keys, at once.
  Result<Lease> long_lease = run(client_->leaseGrant(std::chrono::seconds(600)));
  ASSERT_TRUE(long_lease.has_value());
  // With 600 seconds to run, the lease cannot end by itself during the test, so only the revoke
  // can explain the missing key. That is also why a single read follows and no polling.
  ASSERT_TRUE(run(client_->put("/lease/other", "o", long_lease->id)).has_value());
  ASSERT_TRUE(run(client_->leaseRevoke(long_lease->id)).has_value());
  Result<RangeResult> revoked = run(client_->range("/lease/other"));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_TRUE(revoked->kvs.empty());
}

// Reads events until `count` have come (or the watch fails).
std::vector<Event> collect(asio::io_context& ioc, Watch& watch, size_t count) {
  std::vector<Event> out;
  // Batches are taken whole, so the result can hold more than `count` events. Callers check the
  // exact size, which catches both surplus events and those missing after a failure.
  while (out.size() < count) {
    Result<WatchBatch> batch = await(ioc, watch.next());
    if (!batch) {
      // Reports without ending the test, as a function that returns a value cannot use ASSERT; the
      // caller's size check then stops it.
      ADD_FAILURE() << batch.error().message;
      break;
    }
    for (Event& e : batch->events) out.push_back(std::move(e));
  }
  return out;
}

TEST_F(EtcdClientTest, WatchSeesPutsAndDeletesUnderItsPrefixInOrder) {
  Result<int64_t> before = run(client_->put("/watched/a", "0"));
  ASSERT_TRUE(before.has_value());
  // The start revision is inclusive, so one past the first put leaves the value "0" out.
  Result<std::unique_ptr<Watch>> watch = run(client_->watch("/watched/", true, *before + 1));
  ASSERT_TRUE(watch.has_value()) << watch.error().message;

  // The writes are made before anything is read from the watch, so the events have to be kept for
  // it until collect asks.
  ASSERT_TRUE(run(client_->put("/watched/a", "1")).has_value());
  ASSERT_TRUE(run(client_->put("/elsewhere", "x")).has_value());
  ASSERT_TRUE(run(client_->put("/watched/b", "2")).has_value());
  ASSERT_TRUE(run(client_->deleteRange("/watched/a")).has_value());
  ASSERT_TRUE(run(client_->put("/watched/a", "3")).has_value());

  // Five writes, less the one to "/elsewhere", which lies outside the prefix.
  const std::vector<Event> events = collect(ioc_, **watch, 4);
  ASSERT_EQ(events.size(), 4u);
  const struct {
    Event::Type type;
    std::string key;
    std::string value;
  } expected[] = {
      {Event::Type::kPut, "/watched/a", "1"},
      {Event::Type::kPut, "/watched/b", "2"},
      {Event::Type::kDelete, "/watched/a", ""},
      {Event::Type::kPut, "/watched/a", "3"},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].kv.key, expected[i].key) << i;
    EXPECT_EQ(events[i].kv.value, expected[i].value) << i;
    // Each write was a request of its own and so has its own revision; the order of the events
    // must be the order of the writes, strictly rising.
    if (i > 0) {
      EXPECT_GT(events[i].kv.mod_revision, events[i - 1].kv.mod_revision) << i;
    }
  }
  EXPECT_EQ(events[3].kv.version, 1);  // created anew after the delete

  // A watch from an earlier revision first replays what it missed.
  Result<std::unique_ptr<Watch>> replay = run(client_->watch("/watched/b", false, *before));
  ASSERT_TRUE(replay.has_value());
  // The watch was opened after all the writes and starts at a revision older than the put of
  // "/watched/b". It names a single key, so that put is the one event it has to replay.
  const std::vector<Event> replayed = collect(ioc_, **replay, 1);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].kv.value, "2");

  // Canceled by its owner, a watch fails at once instead of waiting.
  (*watch)->cancel();
  EXPECT_FALSE(run((*watch)->next()).has_value());
}

TEST_F(EtcdClientTest, WatchFromACompactedRevisionSaysSoAndWhereToResume) {
  Result<int64_t> old = run(client_->put("/compacted/k", "old"));
  ASSERT_TRUE(old.has_value());
  Result<int64_t> now = run(client_->put("/compacted/k", "new"));
  ASSERT_TRUE(now.has_value());
  // Compacting at the second put drops the history before it: *old can no longer be watched from,
  // while *now still can.
  ASSERT_EQ(cluster_->compact(*now), "");

  // Opening succeeds even though the revision is gone; the refusal arrives with the first next().
  Result<std::unique_ptr<Watch>> watch = run(client_->watch("/compacted/", true, *old));
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  Result<WatchBatch> batch = run((*watch)->next());
  ASSERT_FALSE(batch.has_value());
  // The oldest revision still to be had, which a caller needs in order to start a new watch.
  EXPECT_EQ((*watch)->compactRevision(), *now);
  EXPECT_NE(batch.error().message.find("compacted"), std::string::npos) << batch.error().message;
  EXPECT_TRUE(batch.error().message.starts_with("etcd " + (*watch)->member() + ": watch "))
      << batch.error().message;
  // It stays failed; watching from the revision it names works.
  EXPECT_FALSE(run((*watch)->next()).has_value());
  Result<std::unique_ptr<Watch>> resumed = run(client_->watch("/compacted/", true, *now));
  ASSERT_TRUE(resumed.has_value());
  // Starting at the compact revision itself brings the write made there, so nothing from that
  // point on is skipped.
  const std::vector<Event> events = collect(ioc_, **resumed, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kv.value, "new");
}

// Members that cannot be reached are passed over, and a call that finds
// none says what each one answered.
TEST(EtcdFailover, CallsGoToTheNextMemberWhenTheLeaderIsKilled) {
  if (EtcdCluster::findProgram("etcd").empty()) GTEST_SKIP() << "etcd is not installed";
  // A cluster of its own, as this test kills members. With three, the two left after the first
  // kill are still a majority and can elect a new leader.
  EtcdCluster cluster({.members = 3});
  ASSERT_EQ(cluster.start(), "");
  std::optional<size_t> leader = cluster.leader();
  ASSERT_TRUE(leader.has_value()) << cluster.logs();

  // The leader first, so that the client starts out talking to it.
  std::vector<std::string> urls = {cluster.url(*leader)};
  // The other two follow in any order; either may answer once the leader is gone.
  for (size_t i = 0; i < 3; ++i) {
    if (i != *leader) urls.push_back(cluster.url(i));
  }
  asio::io_context ioc;
  // A member without a leader holds a request until it gives up on it:
  // one second of that, then the next member.
  std::unique_ptr<Client> client = makeClient(urls, {.member_timeout = milliseconds(1000)});
  Result<int64_t> put = await(ioc, client->put("/failover/k", "before"));
  ASSERT_TRUE(put.has_value()) << put.error().message;
  // Start revision 0 means from now on, so the put above is not replayed and the next() after the
  // kill has no event waiting to hide the break.
  Result<std::unique_ptr<Watch>> watch = await(ioc, client->watch("/failover/", true, 0));
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ((*watch)->member(), urls[0]);

  cluster.kill(*leader);
  // The watch on the killed member breaks rather than waiting forever.
  Result<WatchBatch> broken = await(ioc, (*watch)->next());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("etcd " + urls[0] + ": watch "))
      << broken.error().message;

  // The client still has the killed member first in its list, so this put succeeds only by going
  // on to another one, and only once a new leader can accept it.
  Result<int64_t> after = await(ioc, client->put("/failover/k", "after"));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  Result<RangeResult> read = await(ioc, client->range("/failover/k"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->kvs.size(), 1u);
  EXPECT_EQ(read->kvs[0].value, "after");
  // Starts at a revision written before the kill: the remaining members hold the same history, so
  // a watch can be taken up again elsewhere.
  Result<std::unique_ptr<Watch>> rewatch = await(ioc, client->watch("/failover/", true, *put));
  ASSERT_TRUE(rewatch.has_value()) << rewatch.error().message;
  EXPECT_NE((*rewatch)->member(), urls[0]);

  // The killed member back: it catches up and serves again.
  ASSERT_EQ(cluster.restart(*leader), "");
  // Knows only the restarted member, so no other can answer in its place.
  std::unique_ptr<Client> direct = makeClient({urls[0]});
  Result<RangeResult> caught_up = await(ioc, direct->range("/failover/k"));
  ASSERT_TRUE(caught_up.has_value()) << caught_up.error().message;

  for (size_t i = 0; i < 3; ++i) cluster.stop(i);
  // The limit for the whole call, which the message below gives as "1 s". The URLs are still those
  // of the cluster, where nothing listens any more.
  std::unique_ptr<Client> hopeless = makeClient(urls, {.timeout = milliseconds(1000)});
  Result<RangeResult> none = await(ioc, hopeless->range("/failover/k"));
  ASSERT_FALSE(none.has_value());
  const std::string& message = none.error().message;
  EXPECT_TRUE(message.starts_with("etcd: read \"/failover/k\": no member answered within 1 s ("))
      << message;
  // Each member must appear with its own cause, not only the last one tried.
  for (const std::string& u : urls) {
    EXPECT_NE(message.find(u + ": connect: Connection refused"), std::string::npos) << message;
  }
}

TEST(EtcdAuth, SignsInAgainWhenTheTokenIsRefusedAndNeverShowsThePassword) {
  if (EtcdCluster::findProgram("etcd").empty()) GTEST_SKIP() << "etcd is not installed";
  // With a single member no other can answer in its place, so a call after a restart succeeds only
  // if the client signs in again.
  EtcdCluster cluster({.members = 1});
  ASSERT_EQ(cluster.start(), "");
  const std::string password = "pw-9f3k-never-shown";
  ASSERT_EQ(cluster.enableAuth(password), "");
  asio::io_context ioc;

  std::unique_ptr<Client> client =
      makeClient(cluster.urls(), {.user = "root", .password = password});
  Result<int64_t> put = await(ioc, client->put("/auth/k", "v"));
  ASSERT_TRUE(put.has_value()) << put.error().message;
  // Starts at the revision of the put, so one event is ready at once and collect need not wait for
  // another write.
  Result<std::unique_ptr<Watch>> watch = await(ioc, client->watch("/auth/", true, *put));
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_EQ(collect(ioc, **watch, 1).size(), 1u);

  // A restarted member has forgotten every token it gave out.
  cluster.stop(0);
  ASSERT_EQ(cluster.restart(0), "");
  // The client still holds the token from before the restart. The call must succeed from the
  // caller's side, with the refusal and the new sign-in handled inside it.
  Result<RangeResult> read = await(ioc, client->range("/auth/k"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->kvs.size(), 1u);
  // Restarted a second time because the read above has already fetched a fresh token; opening a
  // watch must be able to recover from a refused one by itself.
  cluster.stop(0);
  ASSERT_EQ(cluster.restart(0), "");
  Result<std::unique_ptr<Watch>> rewatch = await(ioc, client->watch("/auth/", true, *put));
  ASSERT_TRUE(rewatch.has_value()) << rewatch.error().message;

  // A wrong password fails at the sign-in. Without a user the client does not sign in at all, and
  // it is the read itself that the member refuses, so the two errors name different steps.
  const struct {
    std::string user;
    std::string password;
    std::string error;
  } refused[] = {
      {"root", "wrong-" + password,
       "etcd " + cluster.url(0) +
           ": authenticate as \"root\": etcdserver: authentication failed, invalid user ID or "
           "password"},
      {"", "", "etcd " + cluster.url(0) + ": read \"/auth/k\": etcdserver: user name is empty"},
  };
  for (const auto& c : refused) {
    std::unique_ptr<Client> wrong =
        makeClient(cluster.urls(), {.user = c.user, .password = c.password});
    Result<RangeResult> denied = await(ioc, wrong->range("/auth/k"));
    ASSERT_FALSE(denied.has_value()) << c.user;
    EXPECT_EQ(denied.error().message, c.error);
    // The wrong password contains the right one, so this search would find either of them in the
    // message.
    EXPECT_EQ(denied.error().message.find(password), std::string::npos);
  }
}

TEST(EtcdTls, TalksToMembersWhoseCertificateTheCaSignedWithAClientCertificate) {
  if (EtcdCluster::findProgram("etcd").empty()) GTEST_SKIP() << "etcd is not installed";
  EtcdCluster cluster({.members = 1, .tls = true});
  ASSERT_EQ(cluster.start(), "");
  asio::io_context ioc;

  std::unique_ptr<Client> client =
      makeClient(cluster.urls(), {.ca_file = cluster.caFile(),
                                  .cert_file = cluster.clientCertFile(),
                                  .key_file = cluster.clientKeyFile()});
  Result<int64_t> put = await(ioc, client->put("/tls/k", "v"));
  ASSERT_TRUE(put.has_value()) << put.error().message;
  // The watch is opened with the same certificates as the put and must also deliver over TLS,
  // which the one replayed event shows.
  Result<std::unique_ptr<Watch>> watch = await(ioc, client->watch("/tls/", true, *put));
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_EQ(collect(ioc, **watch, 1).size(), 1u);

  // Not trusting the member's CA, or showing no certificate, gets nowhere.
  const struct {
    ClientOptions options;
    std::string cause;
  } refused[] = {
      {{}, "TLS handshake: certificate verify failed"},
      {{.ca_file = cluster.caFile()}, "read the reply: "},
  };
  // Without a CA file the client itself rejects the member during the handshake. With the CA but
  // no certificate of its own, the client's side of the handshake goes through, and the refusal
  // shows only when it reads the reply.
  for (const auto& c : refused) {
    // Only ca_file is taken from the table; the short timeout keeps calls that cannot succeed from
    // slowing the test.
    std::unique_ptr<Client> stranger =
        makeClient(cluster.urls(), {.ca_file = c.options.ca_file, .timeout = milliseconds(500)});
    Result<RangeResult> denied = await(ioc, stranger->range("/tls/k"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().message.find(cluster.url(0) + ": " + c.cause), std::string::npos)
        << denied.error().message;
  }

  // No io_context is involved, so the failure comes from setting up the client and not from a
  // connection: an unreadable CA file is reported before any call is made.
  Result<std::unique_ptr<Client>> unusable =
      Client::make({.endpoints = {Endpoint{true, "127.0.0.1", 1, "https://127.0.0.1:1"}},
                    .ca_file = cluster.dir() + "/missing.pem"});
  ASSERT_FALSE(unusable.has_value());
  // Only the start is compared, which names the file; the system's reason follows it.
  EXPECT_TRUE(
      unusable.error().message.starts_with("etcd CA file \"" + cluster.dir() + "/missing.pem\": "))
      << unusable.error().message;
}

}  // namespace
}  // namespace quaylock::etcd
