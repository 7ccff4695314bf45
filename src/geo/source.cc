/*
 * Picks the one source to show and fills in just the fields that belong to it.
 */
#include "geo/source.h"

#include <memory>

#include "geo/client.h"

namespace quaylock::geo {

SourceView viewSource(bool disabled, const LocalDatabase* database, std::string_view service_url) {
  if (disabled) return SourceView{.source = "off"};
  if (database != nullptr) {
    // Holding the pointer keeps name and date from the same file.
    const std::shared_ptr<const MmdbFile> file = database->current();
    return SourceView{.source = "database", .file = file->name(), .built = file->builtDate()};
  }
  return SourceView{.source = "service", .host = serviceHost(service_url)};
}

}  // namespace quaylock::geo
