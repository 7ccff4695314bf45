/*
 * Joins paths by text alone; an absolute `name` replaces `dir` altogether.
 */
#include "store/file_io.h"

#include <filesystem>

namespace quaylock::store {

std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace quaylock::store
