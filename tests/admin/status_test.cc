/*
 * Compares the JSON text that statusBody builds with whole expected strings, byte for byte, so key
 * order, wording and escaping all count. Everything goes in as plain values, with no store,
 * network or clock behind them. The input falls into the geolocation source, which is always
 * reported, and the possible troubles: unusable documents, failed lookups, a store outage, etcd's
 * alarms and failing DNS names. Each trouble becomes an entry in "problems", and in these cases
 * "ok" is true just when that list is empty. Tests leave off the trailing arguments they do not
 * need.
 */
#include "admin/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaylock::admin {
namespace {

using store::DocumentKind;
using Unusable = store::Store::Unusable;
using Failures = geo::RecentFailures::Summary;

TEST(StatusBodyTest, SourceAndProblems) {
  // Fields left unset do not appear in the body: a database shows its file and build date, a
  // service its host, and "off" nothing but the source.
  const geo::SourceView database{
      .source = "database", .file = "GeoLite2-Country.mmdb", .built = "2026-11-02"};
  const geo::SourceView service{.source = "service", .host = "[2001:db8::1]:8443"};
  const geo::SourceView off{.source = "off"};
  // Named rather than braced in the table: GCC 12 at -O3 takes a braced
  // Summary there for one that may be used uninitialized.
  const Failures no_failures;
  // A count of 1 reads "failed once" and a count of 3 "failed 3 times", so both wordings have a
  // case.
  const Failures once_database{.count = 1, .last_cause = "database"};
  // The message is made from the kind, the last text and the cause in brackets. The second text
  // does not show in it, as the etcd case below makes plain: there the two differ, and the message
  // has "key /quaylock/policy in etcd".
  const Unusable policy{DocumentKind::kPolicy, "/var/lib/quaylock/proxy_ip_whitelist.json",
                        "unexpected end of JSON input",
                        "file /var/lib/quaylock/proxy_ip_whitelist.json"};
  // Settings take the plural, "stay in force", where the policy "stays"; the wording depends on
  // the kind.
  const Unusable settings{DocumentKind::kSettings, "/data/ip_whitelist_settings.json",
                          "not a regular file", "file /data/ip_whitelist_settings.json"};
  // The delimiter j is needed because some of these texts contain a bracket followed by a quote,
  // as in (last: database)", which would end a plain raw string. Adjacent pieces join with nothing
  // between them.
  const std::string policy_problem =
      R"j({"kind":"policy","message":"policy file /var/lib/quaylock/proxy_ip_whitelist.json )j"
      R"j(could not be used (unexpected end of JSON input); the last good policy stays in force"})j";
  const std::string settings_problem =
      R"j({"kind":"settings","message":"settings file /data/ip_whitelist_settings.json could not )j"
      R"j(be used (not a regular file); the last good settings stay in force"})j";
  struct Case {
    geo::SourceView source;
    std::vector<Unusable> unusable;
    Failures failures;
    std::string body;
    // Stands last so that cases without an outage can omit it and get an empty optional.
    std::optional<store::Outage> store;  // the shared store out of reach
  };
  // The quotes inside the cause must come out escaped in "detail". The number of members tried
  // appears only in the message, and the time in both: as 08:00 there and in full under "since".
  const store::Outage outage{
      .cause = R"(etcd: read "/quaylock/policy": no member answered within 5 s)",
      .since = Time{1'800'000'000, 0},
      .tried = 3};
  // Briefly in the message; the full cause apart.
  const std::string store_problem =
      R"j({"detail":"etcd: read \"/quaylock/policy\": no member answered within 5 s",)j"
      R"j("kind":"store","message":"policy store unreachable since 08:00 (3 members tried); )j"
      R"j(decisions go on with the policy in force, changes are refused until it is back",)j"
      R"j("since":"2027-01-15T08:00:00Z"})j";
  // The last case has three troubles at once and so fixes their order: the store, then the
  // documents, then geolocation.
  const Case cases[] = {
      {database,
       {},
       no_failures,
       R"j({"geolocation":{"built":"2026-11-02","file":"GeoLite2-Country.mmdb",)j"
       R"j("source":"database"},"ok":true,"problems":[]})j"},
      {service,
       {},
       no_failures,
       R"j({"geolocation":{"host":"[2001:db8::1]:8443","source":"service"},)j"
       R"j("ok":true,"problems":[]})j"},
      // A document kept in etcd is named by its key.
      {off,
       {{DocumentKind::kPolicy, "etcd /quaylock/policy", "see the log",
         "key /quaylock/policy in etcd"}},
       no_failures,
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[{"kind":"policy","message":)j"
       R"j("policy key /quaylock/policy in etcd could not be used (see the log); the last good )j"
       R"j(policy stays in force"}]})j"},
      // A cause remembered from before the window is no problem.
      {off,
       {},
       {.count = 0, .last_cause = "unreachable"},
       R"j({"geolocation":{"source":"off"},"ok":true,"problems":[]})j"},
      {off,
       {policy},
       no_failures,
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + policy_problem + "]}"},
      {off,
       {policy, settings},
       once_database,
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + policy_problem + "," +
           settings_problem +
           R"j(,{"kind":"geolocation","message":"geolocation lookups failed once in the last 5 )j"
           R"j(minutes (last: database)"}]})j"},
      {service,
       {},
       {.count = 3, .last_cause = "status 503"},
       R"j({"geolocation":{"host":"[2001:db8::1]:8443","source":"service"},"ok":false,)j"
       R"j("problems":[{"kind":"geolocation","message":"geolocation lookups failed 3 times in )j"
       R"j(the last 5 minutes (last: status 503)"}]})j"},
      // The shared store out of reach comes first.
      {off,
       {},
       no_failures,
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + store_problem + "]}",
       outage},
      {off,
       {policy},
       once_database,
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + store_problem + "," +
           policy_problem +
           R"j(,{"kind":"geolocation","message":"geolocation lookups failed once in the last 5 )j"
           R"j(minutes (last: database)"}]})j",
       outage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusBody(c.source, c.unusable, c.failures, c.store), c.body);
  }
}

// DNS names whose lookups fail: one problem, after the others, saying how
// many, since when and the last cause.
TEST(StatusBodyTest, FailingDnsNames) {
  const geo::SourceView off{.source = "off"};
  const dns::Failing one{.names = 1,
                         .since = Time{1'800'000'000, 0},
                         .last_name = "home.example.net",
                         .last_cause = "Timeout while contacting DNS servers"};
  // Differs from one only in the number, so the two checks together hold the wording to "1 name"
  // and "2 names".
  dns::Failing two = one;
  two.names = 2;
  const std::string head = R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j";
  // Shared by both bodies and starting after the noun, as nothing beyond it in the message depends
  // on the number.
  const std::string tail =
      R"j(since 08:00 (last: home.example.net: Timeout while contacting DNS servers); their )j"
      R"j(last addresses keep matching until the grace ends",)j";
  // The empty arguments stand for no documents, no lookup failures, no outage and no etcd, which
  // leaves the DNS entry alone in the list.
  EXPECT_EQ(statusBody(off, {}, {}, std::nullopt, std::nullopt, one),
            head + R"j({"kind":"dns","message":"DNS lookups failing for 1 name )j" + tail +
                R"j("names":1,"since":"2027-01-15T08:00:00Z"}]})j");
  EXPECT_EQ(statusBody(off, {}, {}, std::nullopt, std::nullopt, two),
            head + R"j({"kind":"dns","message":"DNS lookups failing for 2 names )j" + tail +
                R"j("names":2,"since":"2027-01-15T08:00:00Z"}]})j");
}

// etcd's state comes first (keys in order), and each raised alarm is a
// problem after those of the store and its documents.
TEST(StatusBodyTest, EtcdStateAndAlarms) {
  const geo::SourceView off{.source = "off"};
  // A complete reading without alarm, error or quota. The member id is text and stays quoted in
  // the JSON: 13668033151171901709 is above 2^53, so a reader that keeps numbers as doubles would
  // lose its last digits.
  EtcdView read{.read = true,
                .read_at = Time{1'800'000'000, 0},
                .endpoint = "http://10.0.0.5:2379",
                .member_id = "13668033151171901709",
                .version = "3.4.23",
                .db_size = 20480,
                .db_size_in_use = 16384,
                .has_leader = true,
                .raft_term = 2,
                .raft_index = 31};
  // The expected object is cut after "endpoint" because "error" sorts in right there. A quota
  // sorts in before "endpoint", so the case with one spells this part out instead of using fields.
  const std::string fields =
      R"j("dbSize":20480,"dbSizeInUse":16384,"endpoint":"http://10.0.0.5:2379",)j";
  const std::string tail =
      R"j("hasLeader":true,"memberID":"13668033151171901709","raftIndex":31,"raftTerm":2,)j"
      R"j("readAt":"2027-01-15T08:00:00Z","version":"3.4.23"})j";
  EtcdView full = read;
  // The two alarms take different messages: NOSPACE has its own, which says what the operator must
  // do, and CORRUPT gets the general one that names the alarm. They are reported in the order
  // given here.
  full.alarms = {{"13668033151171901709", "NOSPACE"}, {"2", "CORRUPT"}};
  // An error beside a successful reading does not hide the numbers; both are shown.
  full.error = "etcd: list the alarms: no member answered within 5 s";
  full.db_size_quota = 1048576;
  // An error by itself is no problem: the view that is not read yet shows only its error, and "ok"
  // stays true. It is the alarms in full that make it false.
  const struct {
    EtcdView etcd;
    std::string body;
  } cases[] = {
      {read, R"j({"etcd":{"alarms":[],)j" + fields + tail +
                 R"j(,"geolocation":{"source":"off"},"ok":true,"problems":[]})j"},
      {EtcdView{.error = "not read yet"},
       R"j({"etcd":{"error":"not read yet"},"geolocation":{"source":"off"},"ok":true,)j"
       R"j("problems":[]})j"},
      {full,
       R"j({"etcd":{"alarms":[{"alarm":"NOSPACE","memberID":"13668033151171901709"},)j"
       R"j({"alarm":"CORRUPT","memberID":"2"}],"dbSize":20480,"dbSizeInUse":16384,)j"
       R"j("dbSizeQuota":1048576,"endpoint":"http://10.0.0.5:2379","error":"etcd: list the )j"
       R"j(alarms: no member answered within 5 s",)j" +
           tail +
           R"j(,"geolocation":{"source":"off"},"ok":false,"problems":[{"kind":"etcd",)j"
           R"j("message":"etcd is out of space (alarm NOSPACE on member 13668033151171901709): )j"
           R"j(it refuses every change until the operator compacts, defragments and disarms the )j"
           R"j(alarm; decisions go on with the policy in force"},{"kind":"etcd","message":"etcd )j"
           R"j(raised the alarm CORRUPT on member 2: changes may be refused until it is resolved )j"
           R"j(and disarmed"}]})j"},
  };
  for (const auto& c : cases) {
    // The view is passed even when nothing was read, so "etcd" is present in each body; the tests
    // above pass none, and their bodies have no such key.
    EXPECT_EQ(statusBody(off, {}, {}, std::nullopt, c.etcd), c.body);
  }
}

}  // namespace
}  // namespace quaylock::admin
