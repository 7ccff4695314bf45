// The sweep of entries that have expired: removes them from the stored
// policy and settings, with one audit line each (actor "expiry"). They have
// stopped matching already, when the store compiled them out at their
// expiry; the sweep makes files, listings and other instances agree.
#ifndef QUAYLOCK_DYNAMIC_EXPIRY_H_
#define QUAYLOCK_DYNAMIC_EXPIRY_H_

#include "audit/appender.h"
#include "base/error.h"
#include "store/store.h"

namespace quaylock::dynamic {

// Removes every entry expired by the store's time. Fails when the change
// cannot be stored (then nothing is removed, and the caller tries again
// later); several instances sweeping together remove each entry once.
// Blocks on the documents.
Status sweepExpired(store::Store& store, audit::AuditLog* audit);

}  // namespace quaylock::dynamic

#endif  // QUAYLOCK_DYNAMIC_EXPIRY_H_
