#include "base/offload.h"

#include <boost/asio/post.hpp>
#include <latch>

#include "base/thread_name.h"

namespace quaylock {

boost::asio::thread_pool& blockingPool() {
  constexpr int kThreads = 2;
  // Never destroyed: work queued at exit must not find it gone.
  static auto* pool = [] {
    auto* made = new boost::asio::thread_pool(kThreads);
    // One naming task per thread: each holds its thread until all have run.
    static std::latch named(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      boost::asio::post(*made, [] {
        nameThisThread("ql-blocking");
        named.arrive_and_wait();
      });
    }
    return made;
  }();
  return *pool;
}

}  // namespace quaylock
