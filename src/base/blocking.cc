/*
 * Reports blocking stretches to an observer held per thread.
 */
#include "base/blocking.h"

namespace quaylock {
namespace {
thread_local BlockingObserver* tls_observer = nullptr;
}  // namespace

void setThreadBlockingObserver(BlockingObserver* observer) { tls_observer = observer; }

// Remembers the observer, so enter and leave reach the same one even if it is replaced meanwhile.
ScopedBlocking::ScopedBlocking() : observer_(tls_observer) {
  if (observer_ != nullptr) observer_->enterBlocking();
}

ScopedBlocking::~ScopedBlocking() {
  if (observer_ != nullptr) observer_->leaveBlocking();
}

}  // namespace quaylock
