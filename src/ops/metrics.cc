/*
 * Renders the process's counters, gauges and histograms as Prometheus text and registers the
 * routes that serve them, along with the health checks. Each scrape starts from an empty list of
 * families: one function per area reads its current figures and appends finished families, and
 * renderMetrics serializes the list in that order. The figures come from process-wide metric
 * objects and from the parts MetricsSources refers to. Many counters sit in flat arrays indexed by
 * the position of a name or enum value, so the index arithmetic here must match that of the code
 * that counts.
 */
#include "ops/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "access/metrics.h"
#include "dns/metrics.h"
#include "dns/table.h"
#include "geo/metrics.h"
#include "notify/metrics.h"
#include "reply/code.h"
#include "store/metrics.h"

namespace quaylock::ops {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The family starts without samples. They must be added before it is moved into the output list,
// which is why the push_back comes last in each section.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// Prometheus samples are doubles, so a count is exact up to 2^53 and may be rounded above that.
void addCounter(MetricFamily& f, Labels labels, uint64_t value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = static_cast<double>(value);
  f.metric.push_back(std::move(m));
}

// A family of one gauge sample.
void pushGauge(std::vector<MetricFamily>& out, std::string name, std::string help, double value,
               Labels labels = {}) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
  out.push_back(std::move(f));
}

void addHistogram(MetricFamily& f, Labels labels, const metrics::Latency& latency) {
  // A single reading supplies count, sum and buckets, so sample_count and the last bucket below
  // are the same number.
  const metrics::Latency::Reading r = latency.read();
  ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = r.count;
  m.histogram.sample_sum = r.sum_seconds;
  // Prometheus buckets are cumulative, each counting what is at or below its bound: with 3, 2 and
  // 1 observations in successive ranges they hold 3, 5 and 6.
  for (size_t i = 0; i < metrics::kLatencyBounds.size(); ++i) {
    m.histogram.bucket.push_back({r.cumulative[i], metrics::kLatencyBounds[i]});
  }
  // The format requires a last bucket without an upper bound. It takes in each observation, hence
  // r.count.
  m.histogram.bucket.push_back({r.count, std::numeric_limits<double>::infinity()});
  f.metric.push_back(std::move(m));
}

void decisions(std::vector<MetricFamily>& out) {
  const access::DecisionMetrics& m = access::decisionMetrics();
  MetricFamily by_code =
      family("quaylock_decisions_total", "Access decisions by endpoint and outcome code.",
             MetricType::Counter);
  // Each pair of endpoint and code gets a sample, at zero too, so that queries have a series to
  // work from before the first such decision.
  for (size_t e = 0; e < access::kEndpointNames.size(); ++e) {
    for (int c = 0; c < reply::kCodeCount; ++c) {
      // The cast relies on the codes running from 0 to kCodeCount - 1 without gaps.
      const auto code = static_cast<reply::Code>(c);
      // Slots run code by code within an endpoint: endpoint 1 with code 2 is at kCodeCount + 2.
      // The allowed label follows from the code, so it adds no series.
      addCounter(by_code,
                 {{"endpoint", std::string(access::kEndpointNames[e])},
                  {"code", std::string(reply::codeName(code))},
                  {"allowed", reply::allows(code) ? "true" : "false"}},
                 m.by_code.value(e * reply::kCodeCount + static_cast<size_t>(c)));
    }
  }
  out.push_back(std::move(by_code));

  MetricFamily by_proxy =
      family("quaylock_proxy_decisions_total",
             "Access decisions by proxy (proxies with a rule; proxy=\"\" for all others), endpoint "
             "and result.",
             MetricType::Counter);
  // A proxy has two slots per endpoint, allowed before refused: endpoint 1 refused is 1 * 2 + 1 =
  // 3, the last of the four. A third endpoint would need a larger Counters.
  auto addProxy = [&](const std::string& proxy, const metrics::Counters<4>& counts) {
    for (size_t e = 0; e < access::kEndpointNames.size(); ++e) {
      for (size_t refused = 0; refused < 2; ++refused) {
        addCounter(by_proxy,
                   {{"proxy", proxy},
                    {"endpoint", std::string(access::kEndpointNames[e])},
                    {"result", refused ? "refused" : "allowed"}},
                   counts.value(e * 2 + refused));
      }
    }
  };
  // Proxies without a rule share the empty label, so unknown names do not each add a series.
  addProxy("", m.without_rule);
  m.by_proxy.forEach(addProxy);
  out.push_back(std::move(by_proxy));

  MetricFamily latency =
      family("quaylock_decision_duration_seconds",
             "Time to decide, lookup waits included, by endpoint.", MetricType::Histogram);
  for (size_t e = 0; e < access::kEndpointNames.size(); ++e) {
    addHistogram(latency, {{"endpoint", std::string(access::kEndpointNames[e])}}, m.latency[e]);
  }
  out.push_back(std::move(latency));
}

void geolocation(std::vector<MetricFamily>& out) {
  const geo::GeoMetrics& m = geo::geoMetrics();
  MetricFamily lookups =
      family("quaylock_geo_lookups_total",
             "Country lookups by where the answer came from and result.", MetricType::Counter);
  // Two slots per source, ok before failed: source 1 failed is at 1 * 2 + 1 = 3.
  for (size_t s = 0; s < geo::kLookupSourceNames.size(); ++s) {
    for (size_t failed = 0; failed < 2; ++failed) {
      addCounter(lookups,
                 {{"source", std::string(geo::kLookupSourceNames[s])},
                  {"result", failed ? "failed" : "ok"}},
                 m.lookups.value(s * 2 + failed));
    }
  }
  out.push_back(std::move(lookups));
  // The number under way falls again, so it has to be a gauge; rate() over a counter would take
  // each fall for a restart.
  pushGauge(out, "quaylock_geo_lookups_in_flight", "Requests to the geolocation service under way.",
            static_cast<double>(m.in_flight.value()));
  MetricFamily latency =
      family("quaylock_geo_service_duration_seconds",
             "Time the geolocation service took to answer.", MetricType::Histogram);
  addHistogram(latency, {}, m.service_latency);
  out.push_back(std::move(latency));
}

// Notifications' deliveries by how they ended, and the retries.
void notifications(std::vector<MetricFamily>& out) {
  const notify::NotifyMetrics& m = notify::notifyMetrics();
  MetricFamily deliveries =
      family("quaylock_notifications_total",
             "Notifications to each target: sent, failed (refused or retries used up), dropped "
             "(queue full or stopping), and retries made.",
             MetricType::Counter);
  // r stands for an Outcome, so kOutcomeNames must keep the order of that enum. The results do not
  // add up to the number of deliveries: one that fails twice and then goes through counts as
  // retried 2 and sent 1.
  for (size_t r = 0; r < notify::kOutcomeNames.size(); ++r) {
    addCounter(deliveries, {{"result", std::string(notify::kOutcomeNames[r])}}, m.results.value(r));
  }
  out.push_back(std::move(deliveries));
}

// Lookups of DNS name entries by result, and the names by how they stand
// in the policy in force.
void dnsNames(std::vector<MetricFamily>& out, const MetricsSources& sources) {
  const dns::DnsMetrics& m = dns::dnsMetrics();
  MetricFamily lookups =
      family("quaylock_dns_lookups_total",
             "DNS lookups of name entries by result (failing: time-out, server failure, no "
             "server answering; gone: no such name or no address).",
             MetricType::Counter);
  for (size_t r = 0; r < dns::kLookupResultNames.size(); ++r) {
    addCounter(lookups, {{"result", std::string(dns::kLookupResultNames[r])}}, m.lookups.value(r));
  }
  out.push_back(std::move(lookups));
  // The braces set the counts to zero, so a state that no name is in still gets a sample of 0 and
  // its series does not vanish.
  std::array<size_t, dns::kNameStateNames.size()> counts{};
  // One snapshot serves the whole count, so the test for a table of names and the loop over it
  // look at the same policy even if another is put in force meanwhile.
  const store::Snapshot policy = sources.store.snapshot();
  if (policy->names()) {
    for (const auto& [name, r] : *policy->names()) ++counts[static_cast<size_t>(r.state)];
  }
  MetricFamily names = family(
      "quaylock_dns_names", "DNS names of entries by how their lookups stand.", MetricType::Gauge);
  for (size_t st = 0; st < counts.size(); ++st) {
    ClientMetric c;
    c.label = {{"state", std::string(dns::kNameStateNames[st])}};
    c.gauge.value = static_cast<double>(counts[st]);
    names.metric.push_back(std::move(c));
  }
  out.push_back(std::move(names));
}

void console(std::vector<MetricFamily>& out, const MetricsSources& sources) {
  using Method = throttle::SigninRegulator::Method;
  using Outcome = throttle::SigninRegulator::Outcome;
  MetricFamily signins =
      family("quaylock_signins_total",
             "Sign-in attempts (and self-service token checks) by method and result.",
             MetricType::Counter);
  // The label words stand beside the enum values, so reordering an enum does not change the
  // series. A new method or outcome shows up only once it is added to these tables.
  const std::pair<Method, const char*> methods[] = {{Method::kPassword, "password"},
                                                    {Method::kToken, "token"},
                                                    {Method::kSelfService, "self-service"}};
  const std::pair<Outcome, const char*> outcomes[] = {
      {Outcome::kSucceeded, "ok"}, {Outcome::kFailed, "failed"}, {Outcome::kRefused, "refused"}};
  for (const auto& [method, method_name] : methods) {
    for (const auto& [outcome, outcome_name] : outcomes) {
      // Successful self-service checks have no sample here, so three methods by three outcomes
      // give eight series, not nine.
      if (method == Method::kSelfService && outcome == Outcome::kSucceeded) continue;
      addCounter(signins, {{"method", method_name}, {"result", outcome_name}},
                 sources.regulator.attempts(method, outcome));
    }
  }
  out.push_back(std::move(signins));
  pushGauge(out, "quaylock_sessions", "Console sessions alive.",
            static_cast<double>(sources.sessions.size()));
}

void storage(std::vector<MetricFamily>& out, const MetricsSources& sources) {
  const store::StoreMetrics& m = store::storeMetrics();
  MetricFamily saves =
      family("quaylock_saves_total", "Saves of the policy and settings documents by result.",
             MetricType::Counter);
  MetricFamily reloads =
      family("quaylock_reloads_total", "Reloads of documents changed by hand, by result.",
             MetricType::Counter);
  // Saves and reloads share one slot layout, ok before failed for each document: document 1 failed
  // is at 1 * 2 + 1 = 3 in both.
  for (size_t d = 0; d < store::kDocumentNames.size(); ++d) {
    for (size_t failed = 0; failed < 2; ++failed) {
      Labels labels = {{"document", std::string(store::kDocumentNames[d])},
                       {"result", failed ? "failed" : "ok"}};
      addCounter(saves, labels, m.saves.value(d * 2 + failed));
      addCounter(reloads, labels, m.reloads.value(d * 2 + failed));
    }
  }
  out.push_back(std::move(saves));
  out.push_back(std::move(reloads));
  // These two counters have one slot and no labels, so each becomes a family with a single sample,
  // shown as 0 until something is counted.
  for (auto [name, help, value] :
       {std::tuple{"quaylock_store_conflicts_total",
                   "Commits that lost a race with another writer and were made again.",
                   m.conflicts.value(0)},
        std::tuple{"quaylock_store_too_large_total",
                   "Changes refused as larger than the store takes in one write.",
                   m.too_large.value(0)}}) {
    MetricFamily counted = family(name, help, MetricType::Counter);
    addCounter(counted, {}, value);
    out.push_back(std::move(counted));
  }
  MetricFamily changes =
      family("quaylock_policy_changes_total",
             "Changes to the policy and settings by action, from any source.", MetricType::Counter);
  // The actions come from the audit and not from a table here, so a new one appears without a
  // change to this function.
  sources.audit.forEachChange([&](const std::string& action, uint64_t count) {
    addCounter(changes, {{"action", action}}, count);
  });
  out.push_back(std::move(changes));
  pushGauge(out, "quaylock_policy_version",
            "Version of the policy in force; every change raises it.",
            static_cast<double>(sources.store.version()));
  // Converting to duration<double> gives seconds with their fraction, the base unit Prometheus
  // uses for times.
  pushGauge(out, "quaylock_policy_last_change_timestamp_seconds",
            "When the policy in force was put in force (Unix time).",
            std::chrono::duration<double>(sources.store.changedAt().time_since_epoch()).count());
}

// With an etcd store only: how long the policy in force may have been stale.
void staleness(std::vector<MetricFamily>& out, const MetricsSources& sources) {
  // Without this source the family is left out altogether, since a 0 would claim that the policy
  // is known to be current.
  if (!sources.policy_stale_since) return;
  double seconds = 0;
  if (const std::optional<Time> since = sources.policy_stale_since()) {
    const Time now = Time::now();
    // Seconds and nanoseconds are subtracted separately: from 10 s and 200,000,000 ns to 12 s and
    // 700,000,000 ns is 2 + 0.5 = 2.5. max holds the result at 0 if now reads earlier than since.
    seconds = std::max(
        0.0, static_cast<double>(now.seconds - since->seconds) + (now.nanos - since->nanos) / 1e9);
  }
  pushGauge(out, "quaylock_policy_stale_seconds",
            "Seconds the policy in force may have been stale for (the etcd watch could not "
            "confirm it is current); 0 while it is current.",
            seconds);
}

// etcd's state, with an etcd store only.
void etcdState(std::vector<MetricFamily>& out, const MetricsSources& sources) {
  if (sources.etcd_health == nullptr) return;
  // The shared pointer keeps this reading alive while the gauges are filled, even if a newer one
  // takes its place. It may be null, hence the tests below.
  const std::shared_ptr<const etcd::Health> health = sources.etcd_health->latest();
  const bool ok = health && health->read && health->error.empty();
  pushGauge(out, "quaylock_etcd_status_ok",
            "1 when the last reading of etcd's status and alarms worked, else 0.", ok ? 1 : 0);
  // Without a reading the figures below would be meaningless, so only the status gauge goes out,
  // at 0. With a reading and an error that gauge is 0 too, but the figures still follow, dated by
  // the read timestamp.
  if (!health || !health->read) return;
  pushGauge(out, "quaylock_etcd_status_read_timestamp_seconds",
            "When etcd's status and alarms were last read (Unix time).",
            std::chrono::duration<double>(health->read_at.time_since_epoch()).count());
  const etcd::MemberStatus& s = health->status;
  pushGauge(out, "quaylock_etcd_db_size_bytes",
            "Size of the etcd member's database file, free pages included.",
            static_cast<double>(s.db_size));
  pushGauge(out, "quaylock_etcd_db_size_in_use_bytes",
            "Bytes of the etcd member's database in use; defragmenting gives back the rest.",
            static_cast<double>(s.db_size_in_use));
  // A quota of 0 is left out, so that no query works out a ratio of size to quota against 0.
  if (s.db_size_quota > 0) {
    pushGauge(out, "quaylock_etcd_db_size_quota_bytes",
              "The etcd member's database space quota (--quota-backend-bytes).",
              static_cast<double>(s.db_size_quota));
  }
  pushGauge(out, "quaylock_etcd_has_leader", "1 when the etcd member knows a leader, else 0.",
            s.leader != 0 ? 1 : 0);
  MetricFamily alarms = family(
      "quaylock_etcd_alarm",
      "1 while etcd has the alarm raised on any member (NOSPACE: changes are refused), else 0.",
      MetricType::Gauge);
  // These two types get a sample whether raised or not, so an alert rule sees 0 instead of a
  // missing series. Other types appear only while the reading lists them.
  std::vector<std::string> types = {"NOSPACE", "CORRUPT"};
  for (const etcd::Alarm& a : health->alarms) {
    // An alarm raised on several members adds its type once; two samples with equal labels in one
    // family would not be valid output.
    if (std::ranges::find(types, a.type) == types.end()) types.push_back(a.type);
  }
  for (const std::string& type : types) {
    ClientMetric m;
    m.label = {{"type", type}};
    m.gauge.value = health->raised(type) ? 1 : 0;
    alarms.metric.push_back(std::move(m));
  }
  out.push_back(std::move(alarms));
}

void server(std::vector<MetricFamily>& out, const MetricsSources& sources) {
  pushGauge(out, "quaylock_open_connections", "Connections open on the main listener.",
            static_cast<double>(sources.open_connections()));
  MetricFamily requests =
      family("quaylock_http_requests_total",
             "Requests on the main listener by the route that answered.", MetricType::Counter);
  for (const auto& [route, count] : sources.routes.requestCounts()) {
    addCounter(requests, {{"route", route}}, count);
  }
  out.push_back(std::move(requests));
  // The value is a constant 1 and the information is in the label, the usual Prometheus way to let
  // queries join a version to other series.
  pushGauge(out, "quaylock_build_info", "The running version.", 1,
            {{"version", std::string(sources.version)}});
}

}  // namespace

// The work is done anew on each call. The sections read their sources one after another, so
// figures in different families may be moments apart.
std::string renderMetrics(const MetricsSources& sources) {
  std::vector<MetricFamily> families;
  decisions(families);
  geolocation(families);
  dnsNames(families, sources);
  console(families, sources);
  storage(families, sources);
  staleness(families, sources);
  etcdState(families, sources);
  notifications(families);
  server(families, sources);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

// The handlers hold a reference to sources, not a copy, so it must live as long as the router can
// still call them.
void addMetricsRoutes(http::Router& router, const MetricsSources& sources) {
  router.add("/metrics", http::plain([&sources](const http::Request&, http::Response& response) {
               response.setStatus(200);
               response.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
               response.setBody(renderMetrics(sources));
             }));
  // Looks at no other part of the program, so a store that is down does not make the process seem
  // dead; that is for /readyz to tell.
  router.add("/healthz", http::plain([](const http::Request&, http::Response& response) {
               http::setPlainText(response, 200, "ok");
             }));
  router.add("/readyz", http::plain([&sources](const http::Request&, http::Response& response) {
               // Asked once and kept, so that status and body agree: an empty reason gives 200 and
               // "ready", any other 503 with the reason as the body.
               const std::string why = sources.not_ready();
               http::setPlainText(response, why.empty() ? 200 : 503, why.empty() ? "ready" : why);
             }));
}

}  // namespace quaylock::ops
