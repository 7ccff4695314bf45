// The one access decision of the service: may a client use a proxy? Asked
// by the frp plugin endpoint for every user connection and by the
// forward-auth check for every guarded HTTP request.
//
// The decision is a pure function of what the endpoint read from its
// request, the store's snapshot and the configuration. It waits on nothing:
// it answers either a final decision, named by its code, or the address
// whose country it needs. The caller looks that country up (awaiting it in a
// handler) and finishes the decision with the result.
#ifndef QUAYLOCK_ACCESS_DECISION_H_
#define QUAYLOCK_ACCESS_DECISION_H_

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "geo/locator.h"
#include "reply/code.h"
#include "store/state.h"

namespace quaylock::access {

enum class Endpoint : uint8_t { kFrp, kAuth };

// What a check is about, as its endpoint read it.
struct CheckRecord {
  Endpoint endpoint = Endpoint::kFrp;
  // frp: the exact rule key (not trimmed, case-sensitive); forward-auth:
  // the trimmed "proxy" query parameter.
  std::string_view proxy;
  // Forward-auth: the address of the peer asking (the reverse proxy).
  std::string_view peer;
  // frp: remote_addr as frps sent it ("host:port", "[v6]:port" or a bare
  // address); forward-auth: the client address its headers give, empty
  // when none does.
  std::string_view client;
  // Forward-auth: the request came as TLS early data.
  bool early_data = false;
  // Forward-auth: the host the client asked for (store::requestHost()),
  // which chooses the rule when `proxy` is empty; empty: none.
  std::string_view host;
};

struct Decision {
  reply::Code code;
  std::string detail;  // the lookup's failure, or the refused country

  bool allows() const { return reply::allows(code); }
};

// Either a final decision, or a country restriction that needs the country
// of `address`. `countries` points into the snapshot decided on,
// which the caller keeps alive until it finishes.
struct Verdict {
  std::optional<Decision> decision;
  std::string address;
  const std::vector<std::string>* countries = nullptr;
  // The rule decided on, when the proxy has one (in the snapshot too).
  const store::CompiledRule* rule = nullptr;
  // Forward-auth without a proxy: the name of the rule its host chose.
  const std::string* chosen_by_host = nullptr;
};

// One stage a decision went through, for explanations: what was looked at
// and what it found ("allowlist", "203.0.113.7 matches 203.0.113.0/24").
struct Stage {
  std::string name;
  std::string result;
};
struct Trace {
  std::vector<Stage> stages;
  // Whether stages may name the entries of the global lists (admin
  // addresses, trusted proxies) and the peer's address. Without, those
  // stages say only whether they matched: for token sessions, to whom the
  // settings are not shown.
  bool shows_settings = true;
};

// Reads one snapshot and takes no lock. With a trace, every stage
// evaluated is appended to it, in order (explanations only: the checks pass
// none and pay nothing for it).
Verdict decide(const CheckRecord& check, const store::State& policy, const Config& config,
               Trace* trace = nullptr);

// A decision that lets through by the policy is refused (stale_policy)
// when the policy may have been stale for too long; what the policy does
// not decide (other frp operations) is kept.
Decision boundedByStaleness(Decision decision, bool too_stale);

// Finishes a verdict that needed a country with the lookup's outcome.
Decision finishWithCountry(const Verdict& verdict, const Result<geo::Location>& found,
                           Trace* trace = nullptr);

// The decision of a verdict when it needs no wait: final, or finished with
// a country the locator knows at once (a local database); else nullopt.
std::optional<Decision> decisionNow(const Verdict& verdict, geo::Locator& locator);

// The decision of a verdict: at once when final, else after the awaited
// lookup (not tied to the caller: it fills the cache even if the caller is
// gone). The caller keeps the snapshot alive until it returns.
boost::asio::awaitable<Decision> finishDecision(Verdict verdict, geo::Locator& locator);

}  // namespace quaylock::access

#endif  // QUAYLOCK_ACCESS_DECISION_H_
