// Finding and dropping allowlist entries by their text. Texts compare byte
// for byte as stored, with no parsing: "10.0.0.1" and "10.0.0.1/32" are two
// entries, and so are two spellings of one IPv6 address, because the texts
// are what the files and listings show and what the user asked to remove.
#ifndef QUAYLOCK_STORE_ENTRIES_H_
#define QUAYLOCK_STORE_ENTRIES_H_

#include <cstddef>
#include <string_view>

#include "store/model.h"

namespace quaylock::store {

// Whether an entry has exactly this text.
bool hasEntry(const AllowEntries& entries, std::string_view ip);

// Drops every entry with exactly this text, keeping the order of the rest;
// answers how many were dropped.
size_t eraseEntries(AllowEntries* entries, std::string_view ip);

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_ENTRIES_H_
