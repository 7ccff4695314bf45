#include "check/check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "access/explain.h"
#include "base/offload.h"
#include "geo/local_db.h"
#include "geo/local_locator.h"
#include "store/files.h"
#include "store/store.h"

namespace quaylock::check {
namespace {

constexpr char kNoCountry[] = "no country: give --country or set GEO_DB";

// Stands in for geolocation when neither --country nor GEO_DB gives one.
class NoCountryLocator : public geo::ImmediateLocator {
 public:
  Result<geo::Location> locateAtOnce(const Context&, std::string_view) override {
    return fail(kNoCountry);
  }
};

int error(const std::string& message) {
  std::fprintf(stderr, "quaylock check: %s\n", message.c_str());
  return 2;
}

// Only a file known to be absent counts as missing; any other failure to
// look (a directory that may not be read) is left for the load to tell.
bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

int run(const Options& options, const Config& config) {
  Result<access::ExplainQuery> query =
      access::makeExplainQuery(options.proxy, options.ip, options.country, options.endpoint, "");
  if (!query) return error(query.error().message);
  const std::string policy_path = store::dataPath(config.data_dir);
  const std::string settings_path = store::settingsPath(config.data_dir);
  // For the service, absent files are a fresh start; here they would explain
  // a policy nobody has, most often that of a mistyped DATA_DIR.
  if (missing(policy_path) && missing(settings_path)) {
    std::string dir = std::filesystem::path(policy_path).parent_path().string();
    if (dir.empty()) dir = ".";
    return error(
        "no rules files in " + dir + ": neither " + std::string(store::kPolicyFileName) + " nor " +
        std::string(store::kSettingsFileName) + " is there" +
        (options.etcd_named ? "; check reads DATA_DIR's files, not etcd (ETCD_ENDPOINTS)" : ""));
  }
  store::Store store(std::make_unique<store::FileDocument>(policy_path),
                     std::make_unique<store::FileDocument>(settings_path));
  if (Status loaded = store.load(); !loaded) return error(loaded.error().message);

  std::unique_ptr<geo::LocalDatabase> database;
  std::unique_ptr<geo::Locator> locator = std::make_unique<NoCountryLocator>();
  if (query->country.empty() && !config.geo_db.empty()) {
    auto opened = geo::LocalDatabase::open(config.geo_db);
    if (!opened) return error("geolocation database (GEO_DB) " + opened.error().message);
    database = std::move(*opened);
    locator = std::make_unique<geo::LocalLocator>(*database);
  }
  const access::Explanation x =
      runToEnd(access::explain(std::move(*query), store.snapshot(), config, *locator));
  std::fputs(access::explanationText(x).c_str(), stdout);
  if (!x.decision.allows() && x.decision.detail == kNoCountry) return error(kNoCountry);
  return x.decision.allows() ? 0 : 1;
}

}  // namespace quaylock::check
