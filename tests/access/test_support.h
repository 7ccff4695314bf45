// Fakes and builders shared by the access tests.
#ifndef QUAYLOCK_TESTS_ACCESS_TEST_SUPPORT_H_
#define QUAYLOCK_TESTS_ACCESS_TEST_SUPPORT_H_

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "geo/locator.h"
#include "http/request.h"
#include "store/model.h"

namespace quaylock::access::testing {

// Answers from a fixed table (unknown addresses fail) and records every call.
// Like the online service it makes the caller await its answer, unless
// `immediate` (as a local database answers at once).
class FakeLocator : public geo::Locator {
 public:
  bool immediate = false;

  // country non-empty: success; otherwise the lookup fails with `error`.
  void answer(std::string ip, std::string country, std::string error = {}) {
    answers_[std::move(ip)] = {std::move(country), std::move(error)};
  }

  void lookup(const Context& ctx, std::string_view ip, Done done) override {
    done(locateAtOnce(ctx, ip));
  }
  std::optional<Result<geo::Location>> lookupNow(const Context& ctx, std::string_view ip) override {
    if (!immediate) return std::nullopt;
    return locateAtOnce(ctx, ip);
  }

  Result<geo::Location> locateAtOnce(const Context& ctx, std::string_view ip) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(ip);
    cancelled_seen_ = cancelled_seen_ || ctx.cancelled();
    const auto it = answers_.find(std::string(ip));
    if (it == answers_.end()) return fail("no answer for " + std::string(ip));
    if (it->second.country.empty()) return fail(it->second.error);
    return geo::Location{it->second.country, "Somewhere"};
  }

  const std::vector<std::string>& calls() const { return calls_; }
  bool cancelledSeen() const { return cancelled_seen_; }

 private:
  struct Answer {
    std::string country;
    std::string error;
  };
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
  bool cancelled_seen_ = false;
};

// An http::Request that owns the texts it points into.
class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string target) {
    request_.setMethod(keep(std::move(method)));
    request_.setTarget(keep(std::move(target)));
  }
  RequestBuilder& peer(std::string remote) {
    request_.setRemoteAddr(keep(std::move(remote)));
    return *this;
  }
  RequestBuilder& header(std::string name, std::string value) {
    std::string_view n = keep(std::move(name));
    request_.addHeader(n, keep(std::move(value)));
    return *this;
  }
  RequestBuilder& body(std::string text) {
    request_.setBody(keep(std::move(text)));
    return *this;
  }
  const http::Request& get() const { return request_; }

 private:
  std::string_view keep(std::string s) {
    texts_.push_back(std::move(s));
    return texts_.back();
  }
  std::deque<std::string> texts_;  // stable addresses
  http::Request request_;
};

inline store::AllowEntries entries(std::initializer_list<std::string> ips) {
  store::AllowEntries out;
  for (const std::string& ip : ips) out.push_back({ip, {}, "label"});
  return out;
}

}  // namespace quaylock::access::testing

#endif  // QUAYLOCK_TESTS_ACCESS_TEST_SUPPORT_H_
