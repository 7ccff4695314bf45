/*
 * Talks to an etcd cluster through its HTTP gateway, moving from member to member until one
 * answers. A public method builds a Call, and callAndParse() runs it and reads the reply. Below
 * that, call() adds the token and signs in again when it is refused, exchange() goes round the
 * members, and ask() makes one request on a kept or a new connection. The token, the preferred
 * member and the kept connections are shared under mu_, which is not held across a co_await. A
 * watch opens the same way, then holds a connection of its own.
 */
#include "etcd/client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/quote.h"
#include "etcd/codec.h"
#include "etcd/link.h"

namespace quaylock::etcd {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string keyText(std::string_view key, bool prefix) {
  return prefix ? "the keys under " + quote(key) : quote(key);
}

// Between rounds over the members: longer each time, up to the most.
constexpr std::chrono::milliseconds kRetryPause{100};
constexpr std::chrono::milliseconds kMaxRetryPause{1000};

// Kept connections: at most this many idle per member, each for at most
// this long.
constexpr size_t kMaxKept = 4;
constexpr std::chrono::seconds kKeptIdle{60};

// Whole seconds are shown as such, anything else in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

// One request, whichever member it goes to. target is a view, so it must point at text that
// outlives the call, as the literals used here do. resend is turned off in write() alone, for a
// transaction that may change something.
struct Client::Call {
  std::string what;  // for messages: "put \"/quaylock/policy\""
  std::string_view target;
  std::string body;
  // May go to another member once a member may have got it.
  bool resend = true;
  // A streamed reply: the outcome holds its first line and the link.
  bool stream = false;
  bool signed_in = true;  // carries the token
  // Only this member, in one try (empty: any, in rounds until one answers).
  std::string only;
  // The whole call's time (0: the client's).
  std::chrono::milliseconds timeout{0};
};

struct Client::Answer {
  std::string body;  // or a stream's first line
  std::string member;
  std::shared_ptr<Link> link;  // a stream's
};

struct Client::Kept {
  std::shared_ptr<Link> link;
  Clock::time_point since;  // idle since
};

// Either answer is set, or error says why not. failure counts only without an answer; its default
// fits a call that no member took.
struct Client::Outcome {
  std::optional<Answer> answer;
  std::string error;
  bool invalid_token = false;
  WriteFailure failure = WriteFailure::kNotDone;
};

// The check for no endpoint also protects the later "% size()" on the member list from a division
// by zero. The TLS context is made once and shared by all connections; without a TLS endpoint it
// stays null and the certificate files are not read.
Result<std::unique_ptr<Client>> Client::make(ClientOptions options) {
  if (options.endpoints.empty()) return fail("etcd: no endpoint given");
  std::shared_ptr<asio::ssl::context> tls;
  if (std::ranges::any_of(options.endpoints, [](const Endpoint& e) { return e.tls; })) {
    Result<std::shared_ptr<asio::ssl::context>> made =
        makeTlsContext(options.ca_file, options.cert_file, options.key_file);
    if (!made) return std::unexpected(made.error());
    tls = std::move(*made);
  }
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(tls)));
}

// The two per-member lists are sized from options_, as the parameter has been moved from by then.
// options_ must therefore stay declared before them.
Client::Client(ClientOptions options, std::shared_ptr<asio::ssl::context> tls)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      kept_(options_.endpoints.size()),
      generation_(options_.endpoints.size(), 0) {}

Client::~Client() = default;

std::string Client::token() const {
  base::MutexLock lock(mu_);
  return token_;
}

// Clears the token only if it is still the refused one. Another call may have signed in meanwhile,
// and dropping its new token would force one more sign-in.
void Client::forgetToken(const std::string& token) {
  base::MutexLock lock(mu_);
  if (token_ == token) token_.clear();
}

size_t Client::preferred() const {
  base::MutexLock lock(mu_);
  return preferred_;
}

// Makes the member that just answered the first one for later calls. closeKept() takes mu_ itself,
// so it runs after the locked block has ended.
void Client::prefer(size_t index) {
  size_t left = index;
  {
    base::MutexLock lock(mu_);
    left = preferred_ % options_.endpoints.size();
    preferred_ = index;
  }
  // Calls go elsewhere now: what is kept for the member left is not needed.
  if (left != index) closeKept(left);
}

// Moves on from a member the caller no longer wants: with three members and the last preferred, (2
// + 1) % 3 makes the first one preferred. If another member is preferred already, that stays, but
// the connections kept for the named one are closed all the same.
void Client::passOver(const std::string& member) {
  const std::vector<Endpoint>& members = options_.endpoints;
  {
    base::MutexLock lock(mu_);
    const size_t first = preferred_ % members.size();
    if (members[first].url == member) preferred_ = (first + 1) % members.size();
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].url == member) closeKept(i);
  }
}

// Hands out a kept connection, or null when the caller must open one. The generation is read under
// the same lock as the choice, and keep() compares it later to see whether the member was given up
// in between.
std::shared_ptr<Link> Client::takeKept(size_t index, bool reuse, uint64_t* generation) {
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Link>> stale;  // closed once the lock is let go
  std::shared_ptr<Link> link;
  while (true) {
    {
      base::MutexLock lock(mu_);
      *generation = generation_[index];
      // Whatever idled too long goes, at any member.
      for (std::vector<Kept>& idle : kept_) {
        std::erase_if(idle, [&](Kept& k) {
          if (now - k.since < kKeptIdle) return false;
          stale.push_back(std::move(k.link));
          return true;
        });
      }
      if (!reuse || kept_[index].empty()) return nullptr;
      // Taken from the back, where keep() adds: the connection used last has had the least time to
      // be closed by the member.
      link = std::move(kept_[index].back().link);
      kept_[index].pop_back();
    }
    // Asked with the lock released. A connection found closed is set aside and the next one is
    // tried; each turn takes one out, so the loop ends when none is left.
    if (link->idleAndOpen()) return link;
    stale.push_back(std::move(link));
  }
}

// Takes a connection back after a reply. If it was taken at generation 3 and closeKept() has since
// made it 4, it is dropped, and so is a fifth idle one.
void Client::keep(size_t index, std::shared_ptr<Link> link, uint64_t generation) {
  // Declared before the lock, so it is destroyed after it; closing a connection does not hold up
  // other calls.
  std::shared_ptr<Link> dropped;
  base::MutexLock lock(mu_);
  if (generation != generation_[index] || kept_[index].size() >= kMaxKept) {
    dropped = std::move(link);  // closed once the lock is let go
    return;
  }
  kept_[index].push_back(Kept{std::move(link), Clock::now()});
}

// Raising the generation also reaches connections that are in use right now: keep() refuses them
// when they come back. The swapped-out list is destroyed after the lock, which is declared later.
void Client::closeKept(size_t index) {
  std::vector<Kept> closed;
  base::MutexLock lock(mu_);
  ++generation_[index];
  closed.swap(kept_[index]);
}

void Client::closeKept() {
  for (size_t i = 0; i < options_.endpoints.size(); ++i) closeKept(i);
}

namespace {

// What a member's refusal of a write says about it. A member that lost its
// leader or gave up waiting for the others ("leader changed", "request
// timed out": unavailable) may have proposed it already; the request limit
// is told by code and words ("etcdserver: request is too large").
WriteFailure writeFailureOf(const GatewayError& error) {
  if (error.code == kCodeUnavailable || error.code == kCodeDeadlineExceeded) {
    return WriteFailure::kMaybeDone;
  }
  if (error.message.find("request is too large") != std::string::npos) {
    return WriteFailure::kTooLarge;
  }
  // What is left is a plain refusal, so the write did not take place.
  return WriteFailure::kNotDone;
}

}  // namespace

// One request to one member, without looking at others. An error means that no reply could be
// read; a reply with a status other than 200 is returned as it is, for exchange() to judge. stream
// is set only when a stream was opened and its first line has come.
awaitable<LinkResult<Reply>> Client::ask(const Call& c, const std::string& token, size_t index,
                                         Clock::time_point until, std::shared_ptr<Link>* stream) {
  const Endpoint& e = options_.endpoints[index];
  if (c.stream) {
    // A stream gets a new connection that does not go back to the kept ones, since the watch holds
    // it until it ends.
    LinkResult<std::shared_ptr<Link>> link = co_await Link::open(e, tls_.get(), until);
    if (!link) co_return std::unexpected(std::move(link.error()));
    LinkResult<Reply> reply = co_await (*link)->startStream(c.target, c.body, token, until);
    if (reply && reply->status == 200) {
      // The first line says whether etcd took the stream.
      LinkResult<std::string> line = co_await (*link)->nextLine(until);
      if (!line) co_return std::unexpected(std::move(line.error()));
      reply->body = std::move(*line);
      *stream = std::move(*link);
    }
    co_return reply;
  }
  // At most two turns: the second asks takeKept() for no reuse, so its connection is new and the
  // test for another try fails. Other kept connections are not tried, as they may have been closed
  // just like the first.
  for (int attempt = 0;; ++attempt) {
    uint64_t generation = 0;
    std::shared_ptr<Link> link = takeKept(index, attempt == 0, &generation);
    const bool reused = link != nullptr;
    if (!reused) {
      LinkResult<std::shared_ptr<Link>> opened = co_await Link::open(e, tls_.get(), until);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      link = std::move(*opened);
    }
    LinkResult<Reply> reply = co_await link->post(c.target, c.body, token, until);
    if (reply) {
      if (reply->reusable) keep(index, std::move(link), generation);
      co_return reply;
    }
    // The member may close a connection that idled just as the request
    // goes out: once more on a new connection, unless the request may
    // have arrived and must not be sent twice.
    const LinkError& error = reply.error();
    // A reply that had begun or a time-out rules out a second try, as the member may be working on
    // the request. A call that must not be resent goes again only if the request was not sent.
    if (reused && attempt == 0 && !error.replied && !error.timed_out &&
        (c.resend || !error.request_sent)) {
      continue;
    }
    // Once connected, a failure may have followed the request's arrival.
    reply.error().request_sent = true;
    // With request_sent set, exchange() reports a write as perhaps done and does not offer it to
    // the next member. A failure to open the connection returned earlier and keeps its own value.
    co_return reply;
  }
}

awaitable<Client::Outcome> Client::exchange(const Call& c, const std::string& token,
                                            Clock::time_point deadline) {
  const std::vector<Endpoint>& members = options_.endpoints;
  // The last failure of each member, for the message when none answers.
  std::vector<std::string> causes(members.size());
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Rounds over every member until one answers or the time is up: while
  // the cluster elects a leader, every member may refuse for a moment.
  for (int round = 0;; ++round) {
    // Read afresh each round, as other calls may have moved it. With three members and first at 2,
    // the order is 2, 0, 1.
    const size_t first = preferred() % members.size();
    for (size_t i = 0; i < members.size(); ++i) {
      const size_t index = (first + i) % members.size();
      const Endpoint& e = members[index];
      if (!c.only.empty() && e.url != c.only) continue;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      // One silent member may use up no more than member_timeout. With 5 s left and a member
      // timeout of 2 s, the next member still has 3 s to work with.
      const Clock::time_point until = std::min(deadline, now + options_.member_timeout);
      std::shared_ptr<Link> stream;
      LinkResult<Reply> reply = co_await ask(c, token, index, until, &stream);
      if (!reply) {
        // The other connections kept for this member are likely to be broken as well, so the next
        // call starts with a new one.
        closeKept(index);
        if (!c.resend && reply.error().request_sent) {
          co_return Outcome{.error = "etcd " + e.url + ": " + c.what + ": " +
                                     reply.error().message + " (it may or may not have been done)",
                            .failure = WriteFailure::kMaybeDone};
        }
        causes[index] = reply.error().message;
        continue;
      }
      if (reply->status != 200) {
        GatewayError error = parseGatewayError(reply->status, reply->body);
        // A member without a leader (or cut off from it) cannot answer,
        // but another may, or this one once a leader is elected. One
        // that is stopping still answers on a kept connection, for the
        // last time.
        if ((error.code == kCodeUnavailable && c.resend) || memberClosing(error)) {
          closeKept(index);
          causes[index] = error.message;
          continue;
        }
        // Other refusals end the call at once, without asking the rest of the members.
        co_return Outcome{
            .error = "etcd " + e.url + ": " + c.what + ": " + error.message,
            .invalid_token = error.code == kCodeUnauthenticated && invalidToken(error.message),
            .failure = writeFailureOf(error)};
      }
      prefer(index);
      co_return Outcome{.answer = Answer{std::move(reply->body), e.url, std::move(stream)}};
    }
    const Clock::time_point now = Clock::now();
    // With c.only set, one pass is the whole attempt; the caller decides whether to ask again.
    if (now >= deadline || !c.only.empty()) break;
    // The pause grows by 100 ms a round: 100, 200 and so on, up to 1000 from the tenth round. It
    // is cut at the deadline.
    pause.expires_at(std::min(deadline, now + std::min(kRetryPause * (round + 1), kMaxRetryPause)));
    // as_tuple returns the wait's error code instead of throwing it, and the code is not looked
    // at.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Members that left no cause, such as those not reached in time, are missing from the text.
  std::string tried;
  for (size_t i = 0; i < members.size(); ++i) {
    if (causes[i].empty()) continue;
    tried += (tried.empty() ? "" : "; ") + members[i].url + ": " + causes[i];
  }
  if (!c.only.empty()) {
    std::string cause = "timed out";
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].url == c.only && !causes[i].empty()) cause = causes[i];
    }
    co_return Outcome{.error = "etcd " + c.only + ": " + c.what + ": " + cause};
  }
  co_return Outcome{.error = "etcd: " + c.what + ": no member answered within " +
                             seconds(c.timeout.count() > 0 ? c.timeout : options_.timeout) + " (" +
                             tried + ")"};
}

// Goes straight to exchange(), since call() would want a token first. It spends the caller's
// deadline, so signing in does not lengthen a call. Two calls that sign in at once each go on with
// their own token, and the one stored last serves later calls.
awaitable<Result<std::string>> Client::signIn(Clock::time_point deadline) {
  Call c{.what = "authenticate as " + quote(options_.user),
         .target = "/v3/auth/authenticate",
         .body = authenticateRequest(options_.user, options_.password),
         .signed_in = false};
  Outcome outcome = co_await exchange(c, std::string(), deadline);
  if (!outcome.answer) co_return fail(outcome.error);
  Result<std::string> token = parseAuthenticate(outcome.answer->body);
  if (!token)
    co_return fail("etcd " + outcome.answer->member + ": " + c.what + ": " + token.error().message);
  {
    base::MutexLock lock(mu_);
    token_ = *token;
  }
  co_return std::move(*token);
}

// Runs a call with the token, signing in first when none is held. One deadline covers the sign-in,
// all rounds and the second try. failure is preset, so a sign-in that fails reports the write as
// not done.
awaitable<Result<Client::Answer>> Client::call(Call c, WriteFailure* failure) {
  if (failure != nullptr) *failure = WriteFailure::kNotDone;
  const Clock::time_point deadline =
      Clock::now() + (c.timeout.count() > 0 ? c.timeout : options_.timeout);
  const bool sign_in = c.signed_in && !options_.user.empty();
  for (int round = 0;; ++round) {
    std::string current;
    if (sign_in) {
      current = token();
      if (current.empty()) {
        Result<std::string> fresh = co_await signIn(deadline);
        if (!fresh) co_return std::unexpected(fresh.error());
        current = std::move(*fresh);
      }
    }
    Outcome outcome = co_await exchange(c, current, deadline);
    // Only the first round may start over, so a token refused twice ends the call. This holds for
    // writes too: a request turned away for its token was not carried out.
    if (sign_in && round == 0) {
      // An expired token, or one a restarted member no longer knows;
      // a watch says so in its first line.
      bool refused = outcome.invalid_token;
      // A watch is refused inside a 200 reply, so exchange() takes it for an answer. Its link is
      // closed before another is opened.
      if (outcome.answer && c.stream) {
        Result<WatchMessage> first = parseWatchLine(outcome.answer->body);
        refused = first && first->canceled && invalidToken(first->cancel_reason);
        if (refused) outcome.answer->link->close();
      }
      if (refused) {
        forgetToken(current);
        continue;
      }
    }
    if (!outcome.answer) {
      if (failure != nullptr) *failure = outcome.failure;
      co_return fail(outcome.error);
    }
    co_return std::move(*outcome.answer);
  }
}

// Checks the user and password ahead of the first request, and signs in even if a token is held.
// Without a user there is nothing to check, and it succeeds without asking etcd.
awaitable<Status> Client::authenticate() {
  if (options_.user.empty()) co_return Status{};
  Result<std::string> token = co_await signIn(Clock::now() + options_.timeout);
  if (!token) co_return std::unexpected(token.error());
  co_return Status{};
}

namespace {

// A reply that cannot be read, named like every other failure.
std::unexpected<Error> unreadable(const std::string& member, const std::string& what,
                                  const Error& error) {
  return fail("etcd " + member + ": " + what + ": " + error.message);
}

// A transaction that only reads: as safe to send again as a range.
bool onlyReads(const Txn& txn) {
  const auto reads = [](const std::vector<Op>& ops) {
    return std::ranges::all_of(ops, [](const Op& op) { return op.kind == Op::Kind::kGet; });
  };
  // Both branches count, as etcd picks one by the comparisons. A transaction with no operations
  // passes as reading.
  return reads(txn.success) && reads(txn.failure);
}

// How a transaction of reads is named in messages: "read <key>, <key>".
std::string readText(const Txn& txn) {
  std::string what = "read";
  for (size_t i = 0; i < txn.success.size(); ++i) {
    what += (i == 0 ? " " : ", ") + keyText(txn.success[i].key, txn.success[i].prefix);
  }
  return what;
}

}  // namespace

template <class T>
awaitable<Result<T>> Client::callAndParse(Call c, Result<T> (*parse)(std::string_view),
                                          std::string* member, WriteFailure* failure) {
  Result<Answer> answer = co_await call(c, failure);
  if (!answer) co_return std::unexpected(answer.error());
  Result<T> out = parse(answer->body);
  if (!out) {
    // Done, but what it did cannot be read.
    if (failure != nullptr) *failure = WriteFailure::kMaybeDone;
    co_return unreadable(answer->member, c.what, out.error());
  }
  if (member != nullptr) *member = std::move(answer->member);
  co_return out;
}

// Asio starts a coroutine when it is awaited, not when it is called, so the key is taken by value
// to outlive a caller's temporary.
awaitable<Result<RangeResult>> Client::range(std::string key, bool prefix, int64_t limit,
                                             bool last_first) {
  Call c{.what = "read " + keyText(key, prefix),
         .target = "/v3/kv/range",
         .body = rangeRequest(key, prefix, limit, last_first)};
  co_return co_await callAndParse(std::move(c), &parseRange);
}

// Keeps the default resend: after a lost reply the put may go to another member and be applied
// twice, each time with a revision of its own. The one returned comes from the reply that was
// read.
awaitable<Result<int64_t>> Client::put(std::string key, std::string value, int64_t lease,
                                       std::chrono::milliseconds timeout) {
  Call c{.what = "put " + quote(key),
         .target = "/v3/kv/put",
         .body = putRequest(key, value, lease),
         .timeout = timeout};
  co_return co_await callAndParse(std::move(c), &parsePut);
}

// May be sent again as well, and then the result describes the last run, which may find nothing
// left to delete.
awaitable<Result<DeleteResult>> Client::deleteRange(std::string key, bool prefix) {
  Call c{.what = "delete " + keyText(key, prefix),
         .target = "/v3/kv/deleterange",
         .body = deleteRequest(key, prefix)};
  co_return co_await callAndParse(std::move(c), &parseDelete);
}

// The one write that is not repeated blindly: if it may have arrived and no clear answer came, the
// error carries kMaybeDone and the caller has to find out. With reads alone it may be sent again.
awaitable<WriteResult> Client::write(Txn txn) {
  std::string what = "transaction on ";
  for (size_t i = 0; i < txn.compare.size(); ++i) {
    what += (i == 0 ? "" : ", ") + quote(txn.compare[i].key);
  }
  if (txn.compare.empty()) what = "transaction";
  const bool only_reads = onlyReads(txn);
  if (only_reads) what = readText(txn);
  Call c{.what = std::move(what),
         .target = "/v3/kv/txn",
         .body = txnRequest(txn),
         .resend = only_reads};
  WriteFailure failure = WriteFailure::kNotDone;
  Result<TxnResult> out = co_await callAndParse(std::move(c), &parseTxn, nullptr, &failure);
  if (!out) co_return std::unexpected(WriteError{std::move(out.error()), failure});
  co_return std::move(*out);
}

// The same as write() for callers that need the message but not whether the write may have
// happened.
awaitable<Result<TxnResult>> Client::txn(Txn txn) {
  WriteResult done = co_await write(std::move(txn));
  if (!done) co_return std::unexpected(std::move(done.error().error));
  co_return std::move(*done);
}

awaitable<Result<TxnResult>> Client::readAt(std::string member, Txn txn,
                                            std::chrono::milliseconds timeout) {
  // Refused before anything is sent. The call below keeps the default resend, which suits reads
  // alone.
  if (!onlyReads(txn)) co_return fail("etcd: a read at one member that writes");
  Call c{.what = readText(txn),
         .target = "/v3/kv/txn",
         .body = txnRequest(txn),
         .only = std::move(member),
         .timeout = timeout};
  co_return co_await callAndParse(std::move(c), &parseTxn);
}

awaitable<Result<Lease>> Client::leaseGrant(std::chrono::seconds ttl,
                                            std::chrono::milliseconds timeout) {
  Call c{.what = "grant a lease of " + std::to_string(ttl.count()) + " s",
         .target = "/v3/lease/grant",
         .body = leaseGrantRequest(ttl.count()),
         .timeout = timeout};
  co_return co_await callAndParse(std::move(c), &parseLeaseGrant);
}

awaitable<Status> Client::leaseRevoke(int64_t id) {
  Call c{.what = "revoke lease " + std::to_string(id),
         .target = "/v3/lease/revoke",
         .body = leaseIdRequest(id)};
  // The revision is parsed just to make sure that the reply is a proper one.
  Result<int64_t> out = co_await callAndParse(std::move(c), &parseRevision);
  if (!out) co_return std::unexpected(out.error());
  co_return Status{};
}

awaitable<Result<Lease>> Client::leaseKeepAlive(int64_t id, std::chrono::milliseconds timeout) {
  Call c{.what = "keep lease " + std::to_string(id) + " alive",
         .target = "/v3/lease/keepalive",
         .body = leaseIdRequest(id),
         .timeout = timeout};
  // Copied, since c is moved into the call and the message below still needs it.
  const std::string what = c.what;
  std::string member;
  Result<Lease> out = co_await callAndParse(std::move(c), &parseKeepAlive, &member);
  // etcd answers for a lease that is gone with a TTL of 0, not with an error, so that reply is
  // turned into a failure here.
  if (out && out->ttl <= 0)
    co_return fail("etcd " + member + ": " + what + ": the lease has expired");
  co_return out;
}

// Describes whichever member answered, normally the preferred one; endpoint records which it was.
awaitable<Result<MemberStatus>> Client::memberStatus() {
  Call c{.what = "read the member's status", .target = "/v3/maintenance/status", .body = "{}"};
  std::string member;
  Result<MemberStatus> out = co_await callAndParse(std::move(c), &parseMemberStatus, &member);
  if (out) out->endpoint = std::move(member);
  co_return out;
}

awaitable<Result<std::vector<Alarm>>> Client::alarms() {
  Call c{.what = "list the alarms", .target = "/v3/maintenance/alarm", .body = alarmListRequest()};
  co_return co_await callAndParse(std::move(c), &parseAlarms);
}

// Opens the stream and returns once etcd has confirmed the watch. The call's time limit covers the
// opening up to the first line; after that, next() waits without one.
awaitable<Result<std::unique_ptr<Watch>>> Client::watch(std::string key, bool prefix,
                                                        int64_t start_revision) {
  std::string what = "watch " + keyText(key, prefix);
  if (start_revision > 0) what += " from revision " + std::to_string(start_revision);
  Call c{.what = what,
         .target = "/v3/watch",
         .body = watchRequest(key, prefix, start_revision),
         .stream = true};
  Result<Answer> answer = co_await call(c);
  if (!answer) co_return std::unexpected(answer.error());
  // call() has looked at this line for a refused token alone, so every other refusal is sorted out
  // here. The link is closed before the error is returned.
  Result<WatchMessage> first = parseWatchLine(answer->body);
  std::string refused;
  if (!first) {
    refused = first.error().message;
  } else if (first->error) {
    refused = first->error->message;
  } else if (!first->created) {
    refused = "unexpected reply from etcd: the stream did not start with its creation";
  } else if (first->canceled) {
    refused = "refused by etcd: " + first->cancel_reason;
  }
  if (!refused.empty()) {
    answer->link->close();
    co_return fail("etcd " + answer->member + ": " + what + ": " + refused);
  }
  co_return std::unique_ptr<Watch>(
      new Watch(std::move(answer->link), std::move(answer->member), std::move(what)));
}

Watch::Watch(std::shared_ptr<Link> link, std::string member, std::string what)
    : link_(std::move(link)), member_(std::move(member)), what_(std::move(what)) {}

// next() closes the link too when the stream ends, so close() is called again here on a closed
// one.
Watch::~Watch() { link_->close(); }

void Watch::cancel() { link_->close(); }

// Waits for the next batch of events. Messages without events are skipped. Once the stream has
// ended, ended_ holds the reason, and later calls return the same error without reading.
awaitable<Result<WatchBatch>> Watch::next() {
  while (ended_.empty()) {
    LinkResult<std::string> line = co_await link_->nextLine(std::nullopt);
    if (!line) {
      ended_ = line.error().message;
      break;
    }
    Result<WatchMessage> message = parseWatchLine(*line);
    if (!message) {
      ended_ = message.error().message;
    } else if (message->error) {
      ended_ = message->error->message;
    } else if (message->compact_revision != 0) {
      compact_revision_ = message->compact_revision;
      ended_ = "the revisions asked for were compacted; the oldest left is " +
               std::to_string(compact_revision_);
    } else if (message->canceled) {
      ended_ = "canceled by etcd";
      if (!message->cancel_reason.empty()) ended_ += ": " + message->cancel_reason;
    } else if (!message->events.empty()) {
      co_return WatchBatch{message->revision, std::move(message->events)};
    }
  }
  link_->close();
  co_return fail("etcd " + member_ + ": " + what_ + ": " + ended_);
}

}  // namespace quaylock::etcd
