// The store's names for whole-file reads and crash-safe whole-file
// replacement (base/file_replace.h, which the users file shares), and the
// joining of a data file's path.
#ifndef QUAYLOCK_STORE_FILE_IO_H_
#define QUAYLOCK_STORE_FILE_IO_H_

#include <string>
#include <string_view>

#include "base/file_replace.h"

namespace quaylock::store {

using quaylock::dirOf;
using quaylock::errnoText;
using quaylock::FileId;
using quaylock::FileRead;
using quaylock::identityOf;
using quaylock::readRegularFile;
using quaylock::removeLeftoverTemp;
using quaylock::replaceFile;

// `dir` and `name` joined and cleaned lexically: "./data" and "x.json" give
// "data/x.json".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_FILE_IO_H_
