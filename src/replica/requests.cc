/*
 * Shares pending access requests and the secret of their passes between instances through etcd. A
 * request made in the local Book reaches storeHere() by a hook, is written under a lease, and
 * comes back by the watch with the revision etcd gave it. claim() deletes the key at that
 * revision, which decides between approvers, and restore() puts a claimed request back. read() and
 * changed() carry what etcd holds into the Book and the secret into the PassSigner. The etcd calls
 * run as coroutines on the channel's executor.
 */
#include "replica/requests.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_failure.h"
#include "base/offload.h"
#include "etcd/client.h"
#include "json/read.h"
#include "json/write.h"
#include "replica/follow.h"

namespace quaylock::replica {
namespace asio = boost::asio;
namespace {

// Raw bytes of a secret, as requests/pass.h wants them at the least.
constexpr size_t kSecretShortest = 32;
constexpr std::chrono::milliseconds kFirstBackoff{200};
constexpr std::chrono::milliseconds kLastBackoff{5000};

// Sixteen lowercase hex digits. Other names under the prefix, "secret" among them, fail this and
// are passed over without a log line.
bool isRequestId(std::string_view id) {
  if (id.size() != 16) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The revision is left out: it is etcd's own, and readers take it from the key's mod_revision. The
// time is cut to whole seconds.
std::string requestValue(const requests::PendingRequest& request) {
  json::Writer w;
  w.beginObject();
  w.key("address").string(request.address);
  w.key("id").string(request.id);
  w.key("note").string(request.note);
  w.key("proxy").string(request.proxy);
  w.key("time").number(request.time.seconds);
  w.endObject();
  return w.take();
}

std::optional<requests::PendingRequest> parseRequestValue(std::string_view value,
                                                          std::string_view id) {
  Result<boost::json::value> doc = json::parseFirst(value);
  if (!doc || !doc->is_object()) return std::nullopt;
  const boost::json::object& o = doc->get_object();
  requests::PendingRequest out;
  for (auto [name, field] : {std::pair{"address", &out.address}, std::pair{"id", &out.id},
                             std::pair{"note", &out.note}, std::pair{"proxy", &out.proxy}}) {
    const boost::json::value* v = o.if_contains(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    *field = std::string(v->get_string());
  }
  const boost::json::value* time = o.if_contains("time");
  // An empty note is accepted, an empty proxy or address is not. The id in the value must match
  // the one in the key, so a value copied under another key is refused.
  if (time == nullptr || !time->is_int64() || out.id != id || out.proxy.empty() ||
      out.address.empty()) {
    return std::nullopt;
  }
  out.time = Time{time->get_int64(), 0};
  return out;
}

Requests::Requests(Channel& channel, requests::Book& book, requests::PassSigner& passes)
    : channel_(channel),
      book_(book),
      passes_(passes),
      prefix_(channel.prefix() + "requests/"),
      secret_key_(prefix_ + "secret") {}

// The hooks are set before following starts. They are called from the Book, so they only hand the
// work to the channel and do not wait for etcd.
void Requests::start() {
  book_.sharing.made = [this](const requests::PendingRequest& request) {
    channel_.detach(health_, storeHere(request, false));
  };
  book_.sharing.dropped = [this](const requests::PendingRequest& request) {
    channel_.detach(health_, dropHere(request.id));
  };
  asio::co_spawn(channel_.executor(), holdSecret(),
                 base::logFailure("etcd: the access requests' secret"));
  follow(
      channel_, prefix_, [this](const etcd::RangeResult& r) { read(r); },
      [this](const etcd::Event& e) { changed(e); });
}

// Tries until the signer has a secret or the channel stops. Instances starting together each offer
// a fresh one, but the transaction lets only the first put succeed; the others get the stored
// value back in the same answer.
asio::awaitable<void> Requests::holdSecret() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  asio::steady_timer pause(channel_.executor());
  while (!channel_.stopping() && !passes_.ready()) {
    std::optional<std::string> fresh = requests::randomPassSecret();
    if (!fresh) {
      // Gives up making one here; a secret put by another instance can still arrive through read()
      // or changed().
      log::line("access requests: no randomness for the shared secret; no request form");
      co_return;
    }
    // Made where none is; else read.
    etcd::Txn txn;
    txn.compare.push_back(etcd::Compare::absent(secret_key_));
    txn.success.push_back(etcd::Op::put(secret_key_, *fresh));
    txn.failure.push_back(etcd::Op::get(secret_key_));
    Result<etcd::TxnResult> done = co_await channel_.client().txn(std::move(txn));
    if (done && done->succeeded) {
      passes_.setSecret(std::move(*fresh));
    } else if (done && !done->results.empty() && !done->results.front().kvs.empty()) {
      // May refuse the value as too short. The signer is then no readier than before, and the loop
      // asks again after the pause.
      takeSecret(done->results.front().kvs.front().value);
    }
    if (passes_.ready()) co_return;
    pause.expires_after(backoff);
    // as_tuple returns a cancelled wait as a value instead of throwing out of the loop.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // Waits 200, 400, 800, 1600, 3200 and then 5000 ms each time.
    backoff = std::min(backoff * 2, kLastBackoff);
  }
}

void Requests::takeSecret(std::string_view value) {
  if (value.size() < kSecretShortest) {
    log::line("access requests: " + secret_key_ + " in etcd is not used: shorter than " +
              std::to_string(kSecretShortest) + " bytes");
    return;
  }
  passes_.setSecret(std::string(value));
}

asio::awaitable<void> Requests::storeHere(requests::PendingRequest request, bool restoring) {
  etcd::Client& client = channel_.client();
  // The lease covers only what is left of the request's life: with a lifetime of 86400 s, a
  // request made 600 s ago gets 85800 s. This matters for restored requests, which may be hours
  // old.
  const int64_t left =
      requests::kRequestLifetime.count() - (Time::now().seconds - request.time.seconds);
  if (left <= 0) co_return;
  Status stored;
  Result<etcd::Lease> lease = co_await client.leaseGrant(std::chrono::seconds(left));
  if (lease) {
    const std::string at = prefix_ + request.id;
    etcd::Txn txn;
    // Only where none is: an id is made once. Its revision comes back by
    // the watch.
    txn.compare.push_back(etcd::Compare::absent(at));
    txn.success.push_back(etcd::Op::put(at, requestValue(request), lease->id));
    Result<etcd::TxnResult> done = co_await client.txn(std::move(txn));
    // Only a failed call is an error. If the key already exists, the compare fails, nothing is
    // written and stored stays good.
    if (!done) stored = std::unexpected(done.error());
  } else {
    stored = std::unexpected(lease.error());
  }
  health_.report(stored);
  if (!stored) {
    // Kept nowhere else, it could not be answered as the others are.
    book_.remove(request.id);
    log::line("access request id=" + request.id + " is dropped: " +
              (restoring ? "it could not be put back in etcd: " : "etcd did not take it: ") +
              stored.error().message);
  }
}

asio::awaitable<void> Requests::dropHere(std::string id) {
  Result<etcd::DeleteResult> gone = co_await channel_.client().deleteRange(prefix_ + id);
  health_.report(gone ? Status() : Status(std::unexpected(gone.error())));
}

asio::awaitable<Result<bool>> Requests::claim(requests::PendingRequest request) {
  Result<bool> claimed = co_await awaitOn(channel_.executor(), claimHere(std::move(request)));
  co_return claimed;
}

// The claim deleted the key, so the old revision can match nothing any more. It is set to 0, which
// makes claimHere() ask etcd, until the watch brings the revision of the new put. The Book has the
// request again at once, but loses it if storeHere() fails.
void Requests::restore(const requests::PendingRequest& request) {
  requests::PendingRequest again = request;
  again.revision = 0;
  book_.adopt(again, Time::now());
  channel_.detach(health_, storeHere(std::move(again), true));
}

// Answers true only to the caller whose transaction deleted the key. If two instances both know
// the request at revision 42, the first delete succeeds; the second finds no key at 42 and gets
// false. An error means the outcome is not known here.
asio::awaitable<Result<bool>> Requests::claimHere(requests::PendingRequest request) {
  etcd::Client& client = channel_.client();
  const std::string at = prefix_ + request.id;
  int64_t revision = request.revision;
  if (revision == 0) {
    // Not heard back yet: answered at the revision etcd has it at, if any.
    Result<etcd::RangeResult> now = co_await client.range(at);
    if (!now) co_return std::unexpected(now.error());
    // Already answered or expired, or its put has not reached etcd yet.
    if (now->kvs.empty()) co_return false;
    revision = now->kvs.front().mod_revision;
  }
  etcd::Txn txn;
  txn.compare.push_back(etcd::Compare::modRevision(at, revision));
  txn.success.push_back(etcd::Op::remove(at));
  Result<etcd::TxnResult> done = co_await client.txn(std::move(txn));
  if (!done) co_return std::unexpected(done.error());
  co_return done->succeeded;
}

// Gathers the requests that can be read and hands them to the Book in one call; the secret, listed
// under the same prefix, goes to the signer.
void Requests::read(const etcd::RangeResult& read) {
  std::vector<requests::PendingRequest> all;
  for (const etcd::KeyValue& kv : read.kvs) {
    if (kv.key == secret_key_) {
      takeSecret(kv.value);
      continue;
    }
    std::optional<std::string_view> id = under(kv.key, prefix_);
    if (!id || !isRequestId(*id)) continue;
    std::optional<requests::PendingRequest> request = parseRequestValue(kv.value, *id);
    if (!request) {
      log::line("access request " + kv.key + " in etcd is not used: not a request");
      continue;
    }
    // The revision claimHere() compares with; without it each claim would need an extra read
    // first.
    request->revision = kv.mod_revision;
    all.push_back(std::move(*request));
  }
  book_.adoptAll(std::move(all), Time::now());
}

void Requests::changed(const etcd::Event& event) {
  if (event.kv.key == secret_key_) {
    // Deleted: the one held stays in use until a new one is put.
    if (event.type == etcd::Event::Type::kPut) takeSecret(event.kv.value);
    return;
  }
  std::optional<std::string_view> id = under(event.kv.key, prefix_);
  if (!id || !isRequestId(*id)) return;
  // Comes for a claim, a drop and a lease that ran out alike, so this also clears expired requests
  // from the Book.
  if (event.type == etcd::Event::Type::kDelete) {
    book_.remove(*id);
    return;
  }
  std::optional<requests::PendingRequest> request = parseRequestValue(event.kv.value, *id);
  if (!request) {
    log::line("access request " + event.kv.key + " in etcd is not used: not a request");
    // The value replaced whatever was there, so the request held under this id no longer matches
    // etcd.
    book_.remove(*id);
    return;
  }
  request->revision = event.kv.mod_revision;
  book_.adopt(std::move(*request), Time::now());
}

}  // namespace quaylock::replica
