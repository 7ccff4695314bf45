/*
 * Answers a status request with one JSON object: where geolocation comes from, etcd's own state
 * when there is a view of it, and the current problems with an overall verdict. The handler
 * gathers the views from the console and hands them to statusBody, whose result depends on its
 * arguments alone. statusBody passes one json::Writer through the helpers in the order in which
 * the keys are to appear. Some helpers return a sentence for the common problem shape, while
 * others write a whole object because theirs has extra keys.
 */
#include "admin/status.h"

#include "json/write.h"
#include "reply/send.h"

namespace quaylock::admin {
namespace {

// The two tests stand on either side of where "host" sorts, so the keys come out in ascending
// order for both kinds of source. A source that is neither "database" nor "service" gets the
// "source" key alone.
void writeSource(json::Writer& w, const geo::SourceView& source) {
  w.beginObject();
  if (source.source == "database") {
    w.key("built").string(source.built);
    w.key("file").string(source.file);
  }
  if (source.source == "service") w.key("host").string(source.host);
  w.key("source").string(source.source);
  w.endObject();
}

// Any kind other than kPolicy is worded as the settings, so a further kind of document would need
// its own wording here.
std::string documentProblem(const store::Store::Unusable& document) {
  const bool policy = document.kind == store::DocumentKind::kPolicy;
  return std::string(policy ? "policy" : "settings") + " " + document.where +
         " could not be used (" + document.reason + "); the last good " +
         (policy ? "policy stays" : "settings stay") + " in force";
}

// A count of 1 reads "failed once" and 3 reads "failed 3 times". The five minutes are fixed text,
// so they have to be changed together with the window that the summary covers.
std::string geolocationProblem(const geo::RecentFailures::Summary& failures) {
  const std::string times =
      failures.count == 1 ? "once" : std::to_string(failures.count) + " times";
  return "geolocation lookups failed " + times +
         " in the last 5 minutes (last: " + failures.last_cause + ")";
}

void writeProblem(json::Writer& w, std::string_view kind, std::string_view message) {
  w.beginObject().key("kind").string(kind).key("message").string(message).endObject();
}

// "08:00" of a time, in UTC.
std::string clockText(Time t) { return formatRFC3339Seconds(t).substr(11, 5); }

// The banner says it briefly; the full cause (every member's failure) goes
// to "detail" and the log.
void writeStoreProblem(json::Writer& w, const store::Outage& outage) {
  std::string message = "policy store unreachable since " + clockText(outage.since);
  // With no member tried the bracket is left out; 1 gives "(1 member tried)" and 3 gives "(3
  // members tried)".
  if (outage.tried > 0) {
    message += " (" + std::to_string(outage.tried) + (outage.tried == 1 ? " member" : " members") +
               " tried)";
  }
  message += "; decisions go on with the policy in force, changes are refused until it is back";
  w.beginObject();
  w.key("detail").string(outage.cause);
  w.key("kind").string("store");
  w.key("message").string(message);
  // The message has just the hour and minute, so the full time goes here for an outage that began
  // on another day.
  w.key("since").string(formatRFC3339Seconds(outage.since));
  w.endObject();
}

void writeDnsProblem(json::Writer& w, const dns::Failing& failing) {
  const std::string names =
      failing.names == 1 ? "1 name" : std::to_string(failing.names) + " names";
  w.beginObject();
  w.key("kind").string("dns");
  w.key("message").string("DNS lookups failing for " + names + " since " +
                          clockText(failing.since) + " (last: " + failing.last_name + ": " +
                          failing.last_cause +
                          "); their last addresses keep matching until the grace ends");
  w.key("names").number(static_cast<int64_t>(failing.names));
  w.key("since").string(formatRFC3339Seconds(failing.since));
  w.endObject();
}

// The test of etcd.read is repeated so that "error" and "tooLarge", which do not depend on it,
// land at their sorted places between the other keys. When a reading fails after an earlier one
// worked, the older values are written together with the error, and "readAt" tells how old they
// are.
void writeEtcd(json::Writer& w, const EtcdView& etcd) {
  w.beginObject();
  if (etcd.read) {
    w.key("alarms").beginArray();
    for (const EtcdView::Alarm& a : etcd.alarms) {
      w.beginObject().key("alarm").string(a.type).key("memberID").string(a.member_id).endObject();
    }
    w.endArray();
    w.key("dbSize").number(etcd.db_size);
    w.key("dbSizeInUse").number(etcd.db_size_in_use);
    // A quota of 0 leaves the key out, so that it is not taken for a limit of no bytes.
    if (etcd.db_size_quota > 0) w.key("dbSizeQuota").number(etcd.db_size_quota);
    w.key("endpoint").string(etcd.endpoint);
  }
  if (!etcd.error.empty()) w.key("error").string(etcd.error);
  if (etcd.read) {
    w.key("hasLeader").boolean(etcd.has_leader);
    w.key("memberID").string(etcd.member_id);
    w.key("raftIndex").number(etcd.raft_index);
    w.key("raftTerm").number(etcd.raft_term);
    w.key("readAt").string(formatRFC3339Seconds(etcd.read_at));
  }
  if (etcd.too_large) {
    w.key("tooLarge").beginObject();
    w.key("at").string(formatRFC3339Seconds(etcd.too_large->at));
    w.key("bytes").number(etcd.too_large->bytes);
    w.key("message").string(etcd.too_large->message);
    if (!etcd.too_large->rule.empty()) w.key("rule").string(etcd.too_large->rule);
    w.endObject();
  }
  if (etcd.read) w.key("version").string(etcd.version);
  w.endObject();
}

// NOSPACE has its own text because the operator must take definite steps to end it; other alarm
// types share the general sentence, with the type put in as it stands.
std::string alarmProblem(const EtcdView::Alarm& alarm) {
  if (alarm.type == "NOSPACE") {
    return "etcd is out of space (alarm NOSPACE on member " + alarm.member_id +
           "): it refuses every change until the operator compacts, defragments and disarms "
           "the alarm; decisions go on with the policy in force";
  }
  return "etcd raised the alarm " + alarm.type + " on member " + alarm.member_id +
         ": changes may be refused until it is resolved and disarmed";
}

}  // namespace

std::string statusBody(const geo::SourceView& source,
                       const std::vector<store::Store::Unusable>& unusable,
                       const geo::RecentFailures::Summary& failures,
                       const std::optional<store::Outage>& outage,
                       const std::optional<EtcdView>& etcd, const dns::Failing& dns) {
  json::Writer w;
  w.beginObject();
  if (etcd) {
    w.key("etcd");
    writeEtcd(w, *etcd);
  }
  w.key("geolocation");
  writeSource(w, source);
  const bool alarms = etcd && !etcd->alarms.empty();
  // These conditions are the same ones that add entries to "problems" below, so a new kind of
  // problem must be added in both places or "ok" will contradict the list. A failed etcd reading
  // or a change refused as too large shows in the "etcd" object without making "ok" false.
  w.key("ok").boolean(!outage && unusable.empty() && failures.count == 0 && !alarms &&
                      dns.names == 0);
  w.key("problems").beginArray();
  if (outage) writeStoreProblem(w, *outage);
  for (const store::Store::Unusable& document : unusable) {
    // The kind's numeric value is the index, so kDocumentNames must keep the order of the
    // DocumentKind values.
    writeProblem(w, store::kDocumentNames[static_cast<size_t>(document.kind)],
                 documentProblem(document));
  }
  if (etcd) {
    for (const EtcdView::Alarm& alarm : etcd->alarms) writeProblem(w, "etcd", alarmProblem(alarm));
  }
  if (failures.count > 0) writeProblem(w, "geolocation", geolocationProblem(failures));
  if (dns.names > 0) writeDnsProblem(w, dns);
  w.endArray().endObject();
  return w.take();
}

void handleAPIStatus(Console& console, const http::Request& request, http::Response& response,
                     const SessionInfo&) {
  if (request.method() != "GET") {
    reply::sendMethodNotAllowed(response);
    return;
  }
  const geo::SourceView source =
      geo::viewSource(console.config.geo_disabled, console.database, console.config.geo_api_url);
  std::optional<EtcdView> etcd;
  // Without an etcd_view callback the optional stays empty, and the reply then has no "etcd" key
  // and no alarm problems.
  if (console.etcd_view) etcd = console.etcd_view();
  // One snapshot serves both the test for a name table and its use, so a policy change in between
  // cannot swap the table. Without a table, an empty Failing is passed, the same as statusBody's
  // default.
  const store::Snapshot policy = console.store.snapshot();
  const dns::Failing dns = policy->names() ? dns::failingNames(*policy->names()) : dns::Failing{};
  reply::send(response, statusBody(source, console.store.unusable(),
                                   geo::recentFailures().summary(geo::RecentFailures::Clock::now()),
                                   console.store.outage(), etcd, dns));
}

}  // namespace quaylock::admin
