// An asynchronous client of etcd v3 through its HTTP/JSON gateway (the
// "/v3/..." routes every member serves on its client port). Calls are
// coroutines on the caller's executor and never block a thread; each has a
// deadline. A member that cannot be reached, does not answer in time or
// has no leader is passed over for the next one; the member that answered
// last is asked first. With a user name, the client signs in on the first
// call and again whenever etcd no longer takes its token.
//
// Connections are kept: a call (other than a watch) goes on an idle
// connection to its member when there is one, so that a run of calls costs
// no connect and no TLS handshake each. Each kept connection carries one
// request at a time; calls at once open more, of which a few per member are
// kept. A member that closed a kept connection while it idled gets the
// call again on a new one, unless it is a write that may have arrived.
// Kept connections go after a minute unused, and when their member fails or
// is passed over. All calls of one client run on one thread (the etcd
// thread), where its connections live.
//
// Failures are values whose message names the member and what failed
// ("etcd http://10.0.0.5:2379: put \"/quaylock/policy\": connect:
// Connection refused"); they never hold the password or the token.
#ifndef QUAYLOCK_ETCD_CLIENT_H_
#define QUAYLOCK_ETCD_CLIENT_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "etcd/endpoint.h"
#include "etcd/types.h"

namespace boost::asio::ssl {
class context;
}

namespace quaylock::etcd {

class Link;
struct LinkError;
struct Reply;

struct ClientOptions {
  std::vector<Endpoint> endpoints;  // at least one
  // Signs in as this user when not empty.
  std::string user;
  std::string password;
  // For https endpoints: trusted CAs (empty: the system's), and a client
  // certificate with its key (both or neither).
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // A whole call, every member it tries included; and one member's try.
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds member_timeout{3'000};
};

// How a write that failed ended, as far as the client can tell.
enum class WriteFailure : uint8_t {
  kNotDone,    // refused by a member, or it reached none: nothing was written
  kMaybeDone,  // sent, then the member went away or gave up: it may be done
  kTooLarge,   // more than a member takes in one request: nothing written
};

struct WriteError {
  Error error;
  WriteFailure failure = WriteFailure::kNotDone;
};

using WriteResult = std::expected<TxnResult, WriteError>;

// A stream of the changes to a key or the keys under a prefix, in the
// order they were made. Used by one coroutine at a time.
class Watch {
 public:
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The next changes, as one reply of etcd brought them. Waits as long as
  // it takes. Fails, for good, when the stream ends: the member went away
  // or closed it, etcd canceled it, the revisions asked for were compacted
  // (see compactRevision()) or cancel() was called. The caller then reads
  // again and watches from the revision it read.
  boost::asio::awaitable<Result<WatchBatch>> next();

  // After next() failed because the start revision had been compacted: the
  // oldest revision left (watching from it works). 0 otherwise.
  int64_t compactRevision() const { return compact_revision_; }

  // The member that serves the stream ("http://host:port").
  const std::string& member() const { return member_; }

  // Ends the stream; a next() under way fails. Safe from any thread.
  void cancel();

 private:
  friend class Client;
  Watch(std::shared_ptr<Link> link, std::string member, std::string what);

  std::shared_ptr<Link> link_;
  const std::string member_;
  const std::string what_;
  int64_t compact_revision_ = 0;
  std::string ended_;  // why next() fails for good; empty while it runs
};

class Client {
 public:
  // Fails when a TLS file cannot be used (the message names it).
  static Result<std::unique_ptr<Client>> make(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every call below must end before the client is destroyed.

  // The key, or with `prefix` every key starting with it (in key order, at
  // most `limit` of them when it is above 0). `last_first`: in descending
  // key order, so that a limit keeps the last keys.
  boost::asio::awaitable<Result<RangeResult>> range(std::string key, bool prefix = false,
                                                    int64_t limit = 0, bool last_first = false);
  // Answers the revision the put made. A `timeout` above 0 bounds the
  // call instead of the client's (here and for the leases below).
  boost::asio::awaitable<Result<int64_t>> put(std::string key, std::string value, int64_t lease = 0,
                                              std::chrono::milliseconds timeout = {});
  boost::asio::awaitable<Result<DeleteResult>> deleteRange(std::string key, bool prefix = false);
  // Compares and then does one branch, as one step. Unless both branches
  // only read, not sent again to another member once a member may have got
  // it: a failure may then have been done or not (read again to know).
  boost::asio::awaitable<Result<TxnResult>> txn(Txn txn);
  // The same for a transaction that writes, telling apart how it failed.
  boost::asio::awaitable<WriteResult> write(Txn txn);
  // A transaction of reads only, sent to `member` ("http://host:port")
  // alone and given up after `timeout`: whether that member still answers,
  // and what it holds, now.
  boost::asio::awaitable<Result<TxnResult>> readAt(std::string member, Txn txn,
                                                   std::chrono::milliseconds timeout);
  // Calls go first to another member than `member` from now on (when it is
  // the one asked first): it is alive but does not serve.
  void passOver(const std::string& member);

  boost::asio::awaitable<Result<Lease>> leaseGrant(std::chrono::seconds ttl,
                                                   std::chrono::milliseconds timeout = {});
  boost::asio::awaitable<Status> leaseRevoke(int64_t id);
  // Renews the lease once; fails when it has expired or never was.
  boost::asio::awaitable<Result<Lease>> leaseKeepAlive(int64_t id,
                                                       std::chrono::milliseconds timeout = {});

  // Starts watching the key (or the keys under the prefix) from
  // `start_revision` (0: from now on). Answers once etcd has taken the
  // watch.
  boost::asio::awaitable<Result<std::unique_ptr<Watch>>> watch(std::string key, bool prefix,
                                                               int64_t start_revision);

  // What the member that answers says of itself; and the alarms raised
  // in the cluster (any member answers for all).
  boost::asio::awaitable<Result<MemberStatus>> memberStatus();
  boost::asio::awaitable<Result<std::vector<Alarm>>> alarms();

  // Signs in now (calls otherwise sign in when they need to): fails on a
  // wrong user name or password. Does nothing without a user.
  boost::asio::awaitable<Status> authenticate();

  const std::vector<Endpoint>& endpoints() const { return options_.endpoints; }

  // Closes every kept connection now (those of calls under way are left to
  // them). Safe from any thread. The owner of the thread calls it once the
  // thread has stopped, before its io_context goes.
  void closeKept();

 private:
  struct Call;
  struct Answer;
  struct Outcome;
  struct Kept;

  Client(ClientOptions options, std::shared_ptr<boost::asio::ssl::context> tls);

  // With `failure`, sets how a failed call ended.
  boost::asio::awaitable<Result<Answer>> call(Call c, WriteFailure* failure = nullptr);
  // A unary call whose answer `parse` reads; an answer it cannot read
  // fails naming the member and the call, and counts as done. With
  // `member`, sets the member that answered.
  template <class T>
  boost::asio::awaitable<Result<T>> callAndParse(Call c, Result<T> (*parse)(std::string_view),
                                                 std::string* member = nullptr,
                                                 WriteFailure* failure = nullptr);
  boost::asio::awaitable<Outcome> exchange(const Call& c, const std::string& token,
                                           std::chrono::steady_clock::time_point deadline);
  // One try of a call at one member (a stream: on a link of its own, left
  // in `stream`).
  boost::asio::awaitable<std::expected<Reply, LinkError>> ask(
      const Call& c, const std::string& token, size_t index,
      std::chrono::steady_clock::time_point until, std::shared_ptr<Link>* stream);
  boost::asio::awaitable<Result<std::string>> signIn(
      std::chrono::steady_clock::time_point deadline);

  std::string token() const;
  void forgetToken(const std::string& token);
  size_t preferred() const;
  void prefer(size_t index);

  // With `reuse`, an idle kept connection to member `index` that still
  // looks usable (null: open one); and the member's generation to give a
  // link back under. Closes those idle too long, at every member.
  std::shared_ptr<Link> takeKept(size_t index, bool reuse, uint64_t* generation);
  // Keeps a link whose last reply left it usable, unless its member's
  // connections were closed since it was taken, or enough are kept.
  void keep(size_t index, std::shared_ptr<Link> link, uint64_t generation);
  // Closes the member's kept connections, and keeps none of those in use.
  void closeKept(size_t index);

  const ClientOptions options_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  mutable base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  size_t preferred_ GUARDED_BY(mu_) = 0;
  // Per member, in the order of the endpoints: idle links, the most
  // recently used last; and a count bumped whenever they are closed.
  std::vector<std::vector<Kept>> kept_ GUARDED_BY(mu_);
  std::vector<uint64_t> generation_ GUARDED_BY(mu_);
};

}  // namespace quaylock::etcd

#endif  // QUAYLOCK_ETCD_CLIENT_H_
