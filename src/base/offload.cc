#include "base/offload.h"

namespace quaylock {

boost::asio::thread_pool& blockingPool() {
  // Never destroyed: work queued at exit must not find it gone.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

}  // namespace quaylock
