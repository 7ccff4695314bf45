#include "admin/reading.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "base/thread_name.h"

namespace quaylock::admin {

boost::asio::thread_pool& readingPool() {
  // Never destroyed: work queued at exit must not find it gone.
  static auto* pool = [] {
    auto* p = new boost::asio::thread_pool(1);
    // Nice 10: the scheduler then gives an io thread that wants the same
    // core about ten times the time. Raising one's own nice needs no
    // privilege; should it fail, the thread runs at the normal priority.
    boost::asio::post(*p, [] {
      nameThisThread("ql-reading");
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    });
    return p;
  }();
  return *pool;
}

}  // namespace quaylock::admin
