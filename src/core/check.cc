/*
 * Answers one access question from local files and reports it as text and an exit status.
 * runCheck() builds the query, loads the store, picks a locator and runs the explanation to its
 * end on the calling thread. Errors go to stderr, the explanation to stdout.
 */
#include "core/check.h"

#include <cstdio>
#include <memory>
#include <string>

#include "access/explain.h"
#include "base/offload.h"
#include "geo/local_db.h"
#include "geo/local_locator.h"
#include "store/files.h"
#include "store/store.h"

namespace quaylock::core {
namespace {

// Also serves as a marker: runCheck() compares the decision's detail with this text.
constexpr char kNoCountry[] = "no country: give --country or set GEO_DB";

// Stands in for geolocation when neither --country nor GEO_DB gives one.
class NoCountryLocator : public geo::ImmediateLocator {
 public:
  Result<geo::Location> lookupIPAPIData(const Context&, std::string_view) override {
    return fail(kNoCountry);
  }
};

int error(const std::string& message) {
  std::fprintf(stderr, "quaylock check: %s\n", message.c_str());
  return 2;
}

}  // namespace

int runCheck(const CommandLine& line, const Config& config) {
  Result<access::ExplainQuery> query =
      access::makeExplainQuery(line.proxy, line.ip, line.country, line.endpoint, "");
  if (!query) return error(query.error().message);
  store::Store store(std::make_unique<store::FileDocument>(store::dataPath(config.data_dir)),
                     std::make_unique<store::FileDocument>(store::settingsPath(config.data_dir)));
  if (Status loaded = store.load(); !loaded) return error(loaded.error().message);

  // Declared before the locator, so it is destroyed after the locator built from it.
  std::unique_ptr<geo::LocalDatabase> database;
  std::unique_ptr<geo::Locator> locator = std::make_unique<NoCountryLocator>();
  // With a country given, GEO_DB is not opened, so an unusable database cannot fail the check.
  if (query->country.empty() && !config.geo_db.empty()) {
    auto opened = geo::LocalDatabase::open(config.geo_db);
    if (!opened) return error("geolocation database (GEO_DB) " + opened.error().message);
    database = std::move(*opened);
    locator = std::make_unique<geo::LocalLocator>(*database);
  }
  const access::Explanation x =
      runToEnd(access::explain(std::move(*query), store.snapshot(), config, *locator));
  std::fputs(access::explanationText(x).c_str(), stdout);
  // A refusal for want of a country is no verdict of the rules, so it ends with status 2 instead
  // of 1, after the explanation has been printed.
  if (!x.decision.allows() && x.decision.detail == kNoCountry) return error(kNoCountry);
  return x.decision.allows() ? 0 : 1;
}

}  // namespace quaylock::core
