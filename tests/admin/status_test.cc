/*
 * Compares the JSON text that statusBody builds from four inputs: the geolocation source, the
 * documents that could not be used, the recent lookup failures and the reason the shared store is
 * out of reach. A table pairs the inputs with the exact body, so key order and punctuation count
 * too. In every row "ok" is true exactly when the list of problems is empty. Problems come in a
 * fixed order: store, documents, then geolocation.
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
  // Each kind of source sets only the fields that apply to it: file and build date for a database,
  // host for a service, nothing more for off. Fields left empty do not appear in the body.
  const geo::SourceView database{
      .source = "database", .file = "GeoLite2-Country.mmdb", .built = "2026-11-02"};
  const geo::SourceView service{.source = "service", .host = "[2001:db8::1]:8443"};
  const geo::SourceView off{.source = "off"};
  // The message is made from the kind, the last text (where the document is) and the third (the
  // cause). The second text does not show up in it on its own, which the etcd row makes visible
  // because there it differs from the last.
  const Unusable policy{DocumentKind::kPolicy, "/var/lib/quaylock/proxy_ip_whitelist.json",
                        "unexpected end of JSON input",
                        "file /var/lib/quaylock/proxy_ip_whitelist.json"};
  const Unusable settings{DocumentKind::kSettings, "/data/ip_whitelist_settings.json",
                          "not a regular file", "file /data/ip_whitelist_settings.json"};
  const std::string policy_problem =
      R"j({"kind":"policy","message":"policy file /var/lib/quaylock/proxy_ip_whitelist.json )j"
      R"j(could not be used (unexpected end of JSON input); the last good policy stays in force"})j";
  const std::string settings_problem =
      R"j({"kind":"settings","message":"settings file /data/ip_whitelist_settings.json could not )j"
      R"j(be used (not a regular file); the last good settings stay in force"})j";
  // The store reason comes after the body so that rows with a reachable store can leave it out;
  // empty means there is no store problem.
  struct Case {
    geo::SourceView source;
    std::vector<Unusable> unusable;
    Failures failures;
    std::string body;
    std::string store = "";  // why the shared store cannot be reached
  };
  // The reason is given to statusBody with plain quotes around the key, and they must come out
  // escaped in the JSON.
  const std::string store_problem =
      R"j({"kind":"store","message":"policy store unavailable: etcd: read \"/quaylock/policy\": )j"
      R"j(no member answered within 5 s; decisions go on with the policy in force, changes are )j"
      R"j(refused until it is back"})j";
  // The raw strings need the delimiter j because some bodies contain a parenthesis followed by a
  // quote, as in (last: database)", which would end a plain raw string early. A count of 1 reads
  // "once" and 3 reads "3 times", while a count of 0 adds no problem even with a cause set.
  const Case cases[] = {
      {database,
       {},
       {},
       R"j({"geolocation":{"built":"2026-11-02","file":"GeoLite2-Country.mmdb",)j"
       R"j("source":"database"},"ok":true,"problems":[]})j"},
      {service,
       {},
       {},
       R"j({"geolocation":{"host":"[2001:db8::1]:8443","source":"service"},)j"
       R"j("ok":true,"problems":[]})j"},
      // A document kept in etcd is named by its key.
      {off,
       {{DocumentKind::kPolicy, "etcd /quaylock/policy", "see the log",
         "key /quaylock/policy in etcd"}},
       {},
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
       {},
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + policy_problem + "]}"},
      {off,
       {policy, settings},
       {.count = 1, .last_cause = "database"},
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
       {},
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + store_problem + "]}",
       R"(etcd: read "/quaylock/policy": no member answered within 5 s)"},
      {off,
       {policy},
       {.count = 1, .last_cause = "database"},
       R"j({"geolocation":{"source":"off"},"ok":false,"problems":[)j" + store_problem + "," +
           policy_problem +
           R"j(,{"kind":"geolocation","message":"geolocation lookups failed once in the last 5 )j"
           R"j(minutes (last: database)"}]})j",
       R"(etcd: read "/quaylock/policy": no member answered within 5 s)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusBody(c.source, c.unusable, c.failures, c.store), c.body);
  }
}

}  // namespace
}  // namespace quaylock::admin
