// Small MaxMind DB files for tests, written by make_test_mmdb.pl (Debian's
// libmaxmind-db-writer-perl) from a JSON description.
#ifndef QUAYLOCK_TESTS_GEO_TEST_MMDB_H_
#define QUAYLOCK_TESTS_GEO_TEST_MMDB_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quaylock::testing {

inline const std::filesystem::path kMmdbScript =
    std::filesystem::path(__FILE__).parent_path() / "make_test_mmdb.pl";

// Writes `fixture` (see make_test_mmdb.pl) to a database at `out`, renamed
// into place.
inline void writeTestMmdb(const std::filesystem::path& out, const std::string& fixture) {
  std::filesystem::path fixture_path = out;
  fixture_path += ".json";
  std::ofstream(fixture_path) << fixture;
  std::string cmd =
      "perl '" + kMmdbScript.string() + "' '" + out.string() + "' '" + fixture_path.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  std::filesystem::remove(fixture_path);
}

// A city database in the usual layout, with a record of each kind.
inline const char kCityFixture[] = R"({
  "database_type": "Quaylock-Test-City",
  "networks": {
    "81.2.69.0/24": {"country": {"iso_code": "GB", "names": {"en": "United Kingdom", "de": "Vereinigtes Königreich"}},
                     "city": {"names": {"en": "London"}},
                     "subdivisions": [{"iso_code": "ENG", "names": {"en": "England"}},
                                      {"iso_code": "WSM", "names": {"en": "Westminster"}}]},
    "2001:db8:1::/48": {"country": {"iso_code": "DE", "names": {"en": "Germany"}},
                        "city": {"names": {"en": "Berlin"}},
                        "subdivisions": [{"names": {"en": "BERLIN"}}]},
    "89.160.20.0/24": {"country": {"iso_code": "SE", "names": {"en": "Sweden"}}},
    "2a02:cf40::/29": {"country": {"iso_code": "FR", "names": {"en": "France"}}},
    "175.16.199.0/24": {"registered_country": {"iso_code": "CN", "names": {"en": "China"}}},
    "216.160.83.0/24": {"country": {"iso_code": " us "}},
    "67.43.156.0/24": {"continent": {"code": "AS"}}
  }
})";

}  // namespace quaylock::testing

#endif  // QUAYLOCK_TESTS_GEO_TEST_MMDB_H_
