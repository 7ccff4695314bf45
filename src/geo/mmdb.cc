#include "geo/mmdb.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "base/ascii.h"
#include "base/utf8.h"
#include "geo/label.h"

namespace quaylock::geo {

struct MmdbFile::Handle {
  MMDB_s db{};
  bool opened = false;  // a failed MMDB_open leaves nothing to close
  ~Handle() {
    if (opened) MMDB_close(&db);
  }
};

namespace {

// The value at a path of keys (array indexes as decimal text) below an
// entry; type MMDB_DATA_TYPE_END_MARKER when there is none. Sets *error only
// when the data there cannot be read.
MMDB_entry_data_s valueAt(const MMDB_entry_s& entry, std::initializer_list<const char*> keys,
                          int* error) {
  const char* path[8] = {};
  size_t n = 0;
  for (const char* key : keys) path[n++] = key;
  MMDB_entry_s start = entry;
  MMDB_entry_data_s data{};
  int status = MMDB_aget_value(&start, &data, path);
  if (status != MMDB_SUCCESS || !data.has_data) {
    if (status != MMDB_SUCCESS && status != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR &&
        status != MMDB_INVALID_LOOKUP_PATH_ERROR) {
      *error = status;
    }
    data = MMDB_entry_data_s{};
    data.type = MMDB_DATA_TYPE_END_MARKER;
  }
  return data;
}

std::string_view stringOf(const MMDB_entry_data_s& data) {
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return {data.utf8_string, data.data_size};
}

// A map or array found by valueAt, as an entry to look further into. Each
// look-up from the record scans the record's keys, so the parts of one map
// are read from the map itself.
MMDB_entry_s inner(const MMDB_entry_s& record, const MMDB_entry_data_s& data) {
  return MMDB_entry_s{record.mmdb, data.offset};
}

bool isMap(const MMDB_entry_data_s& data) { return data.type == MMDB_DATA_TYPE_MAP; }

// The address as libmaxminddb takes it: IPv4 and IPv4-mapped addresses as
// IPv4, so that they find the IPv4 records in every database layout.
union SockAddr {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

SockAddr toSockAddr(const addr::IP& ip) {
  SockAddr sa{};
  if (ip.is4in6()) {
    sa.v4.sin_family = AF_INET;
    std::memcpy(&sa.v4.sin_addr, ip.bytes.data() + 12, 4);
  } else {
    sa.v6.sin6_family = AF_INET6;
    std::memcpy(&sa.v6.sin6_addr, ip.bytes.data(), 16);
  }
  return sa;
}

}  // namespace

Result<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

Result<std::shared_ptr<const MmdbFile>> MmdbFile::open(const std::string& path) {
  // Taken before opening: a file replaced in between is then only read
  // again at the next check, never missed.
  Result<FileIdentity> identity = fileIdentity(path);
  if (!identity) return std::unexpected(identity.error());

  // Mapping an empty file fails with a message that would not say why.
  if (identity->size == 0) return fail(path + ": not a valid MaxMind DB file (empty file)");

  auto handle = std::make_unique<Handle>();
  errno = 0;
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &handle->db);
  if (status != MMDB_SUCCESS) {
    int saved = errno;
    std::string reason;
    if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && saved != 0) {
      reason = std::strerror(saved);
    } else if (status == MMDB_INVALID_METADATA_ERROR ||
               status == MMDB_UNKNOWN_DATABASE_FORMAT_ERROR) {
      reason = std::string("not a valid MaxMind DB file (") + MMDB_strerror(status) + ")";
    } else {
      reason = MMDB_strerror(status);
    }
    return fail(path + ": " + reason);
  }

  handle->opened = true;

  // The metadata only proves the file's tail. Reading a few well-known
  // addresses through the search tree and the data section finds a file
  // whose body is damaged before it is put to use.
  for (const char* probe : {"1.1.1.1", "8.8.8.8", "2001:4860:4860::8888", "2a00:1450::1"}) {
    if (handle->db.metadata.ip_version == 4 && std::strchr(probe, ':') != nullptr) continue;
    SockAddr sa = toSockAddr(*addr::parseIP(probe));
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s found = MMDB_lookup_sockaddr(&handle->db, &sa.any, &mmdb_error);
    if (mmdb_error == MMDB_SUCCESS && found.found_entry) {
      MMDB_entry_data_list_s* list = nullptr;
      mmdb_error = MMDB_get_entry_data_list(&found.entry, &list);
      MMDB_free_entry_data_list(list);
    }
    if (mmdb_error != MMDB_SUCCESS) {
      return fail(path + ": corrupt database (" + MMDB_strerror(mmdb_error) + ")");
    }
  }
  return std::shared_ptr<const MmdbFile>(new MmdbFile(path, *identity, std::move(handle)));
}

MmdbFile::MmdbFile(std::string path, FileIdentity identity, std::unique_ptr<Handle> handle)
    : path_(std::move(path)),
      name_(std::filesystem::path(path_).filename().string()),
      identity_(identity),
      handle_(std::move(handle)) {}

MmdbFile::~MmdbFile() = default;

std::string MmdbFile::description() const {
  const MMDB_metadata_s& meta = handle_->db.metadata;
  std::string type = meta.database_type != nullptr ? meta.database_type : "";
  if (type.empty()) type = "unnamed database";
  std::string built = builtDate();
  if (built.empty()) built = "unknown";
  return type + ", built " + built;
}

std::string MmdbFile::builtDate() const {
  char built[32];
  time_t epoch = static_cast<time_t>(handle_->db.metadata.build_epoch);
  tm utc{};
  if (gmtime_r(&epoch, &utc) == nullptr) return {};
  size_t n = std::strftime(built, sizeof built, "%Y-%m-%d", &utc);
  return std::string(built, n);
}

Result<MmdbPlace> MmdbFile::lookup(const addr::IP& ip, std::string_view text) const {
  SockAddr sa = toSockAddr(ip);
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_sockaddr(&handle_->db, &sa.any, &mmdb_error);
  // An IPv4-only database holds no IPv6 address.
  if (mmdb_error == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR ||
      (mmdb_error == MMDB_SUCCESS && !found.found_entry)) {
    return fail("IP " + std::string(text) + " not found in " + name_);
  }
  if (mmdb_error != MMDB_SUCCESS) {
    return fail(name_ + ": lookup of " + std::string(text) +
                " failed: " + MMDB_strerror(mmdb_error));
  }

  const MMDB_entry_s& entry = found.entry;
  int error = MMDB_SUCCESS;
  ipapiResponse parts;
  // country.iso_code, else registered_country.iso_code, else the flat
  // layout's country_code; the name comes from the same place.
  bool flat = false;
  for (const char* key : {"country", "registered_country"}) {
    MMDB_entry_data_s map = valueAt(entry, {key}, &error);
    if (!isMap(map)) continue;
    MMDB_entry_s country = inner(entry, map);
    std::string_view code = stringOf(valueAt(country, {"iso_code"}, &error));
    if (utf8::trimSpace(code).empty()) continue;
    parts.CountryCode = code;
    parts.CountryName = stringOf(valueAt(country, {"names", "en"}, &error));
    break;
  }
  if (parts.CountryCode.empty()) {
    flat = true;
    parts.CountryCode = stringOf(valueAt(entry, {"country_code"}, &error));
    parts.CountryName = stringOf(valueAt(entry, {"country_name"}, &error));
  }
  if (error != MMDB_SUCCESS) {
    return fail(name_ + ": lookup of " + std::string(text) + " failed: " + MMDB_strerror(error));
  }
  std::string country = asciiUpper(utf8::trimSpace(parts.CountryCode));
  if (country.empty()) return fail("IP " + std::string(text) + " has no country in " + name_);

  // Label parts are best effort: a part that cannot be read is left out.
  MMDB_entry_data_s city = valueAt(entry, {"city"}, &error);
  parts.City =
      isMap(city) ? stringOf(valueAt(inner(entry, city), {"names", "en"}, &error)) : stringOf(city);
  MMDB_entry_data_s subdivisions = valueAt(entry, {"subdivisions"}, &error);
  if (subdivisions.type == MMDB_DATA_TYPE_ARRAY) {
    parts.Region = stringOf(valueAt(inner(entry, subdivisions), {"0", "names", "en"}, &error));
  } else if (flat) {
    parts.Region = stringOf(valueAt(entry, {"state1"}, &error));
  }
  return MmdbPlace{std::move(country), formatLocationLabel(parts)};
}

}  // namespace quaylock::geo
