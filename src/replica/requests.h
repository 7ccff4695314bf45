// The deny page's access requests, shared through etcd by every instance:
//
//   requests/secret   the secret of the forms' passes (requests/pass.h)
//   requests/<id>     a pending request, its value the request's JSON, under
//                     a lease of the day a request lasts
//
// The secret is made once, by the first instance to find it missing (a
// write that holds only while the key is absent); the others read it, and
// every instance takes a new value put there (the way to change it: pages
// already shown are then refused). Until an instance holds it, its deny
// page offers no form.
//
// Every instance follows requests/ into its own Book, which counts the
// bounds over what all of them took in. Each instance writes what it took
// in after answering the visitor, so asks made at the same moment on two
// instances may both pass: an address or a rule may get one request more
// per instance than the bounds say, never more. An answer deletes the
// request's key only at the revision this instance knows it by, so that of
// two approvers on two instances one wins and the other is told the
// request is unknown. A request etcd cannot take is dropped (the log says
// so). The instance that answered, or took a request in,
// writes the audit line and sends the notification.
//
// Thread safety: every member may be called from any thread; the etcd calls
// run on the etcd thread, and what is followed reaches the Book from there.
#ifndef QUAYLOCK_REPLICA_REQUESTS_H_
#define QUAYLOCK_REPLICA_REQUESTS_H_

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "admin/requests.h"
#include "base/error.h"
#include "etcd/types.h"
#include "replica/channel.h"
#include "requests/book.h"
#include "requests/pass.h"

namespace quaylock::replica {

// The value of a request's key, and back (nullopt when it is not one, or
// names another id than its key's).
std::string requestValue(const requests::PendingRequest& request);
std::optional<requests::PendingRequest> parseRequestValue(std::string_view value,
                                                          std::string_view id);

class Requests final : public admin::RequestClaims {
 public:
  // `channel`, `book` and `passes` must outlive the work started here.
  Requests(Channel& channel, requests::Book& book, requests::PassSigner& passes);

  // Fetches (or makes) the shared secret and starts following the requests
  // of every instance; sets the Book's sharing hooks.
  void start();

  // admin::RequestClaims
  boost::asio::awaitable<Result<bool>> claim(requests::PendingRequest request) override;
  void restore(const requests::PendingRequest& request) override;

 private:
  boost::asio::awaitable<void> holdSecret();
  boost::asio::awaitable<void> storeHere(requests::PendingRequest request, bool restoring);
  boost::asio::awaitable<void> dropHere(std::string id);
  boost::asio::awaitable<Result<bool>> claimHere(requests::PendingRequest request);

  void read(const etcd::RangeResult& read);
  void changed(const etcd::Event& event);
  void takeSecret(std::string_view value);

  Channel& channel_;
  requests::Book& book_;
  requests::PassSigner& passes_;
  const std::string prefix_;  // of the requests' keys
  const std::string secret_key_;
  WriteHealth health_{"access requests", "a request that cannot be stored there is dropped"};
};

}  // namespace quaylock::replica

#endif  // QUAYLOCK_REPLICA_REQUESTS_H_
