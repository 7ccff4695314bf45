// Marks a stretch of code that may block its thread for a long time (an
// outside HTTPS request, an fsync). The HTTP server runs handlers on its own
// threads and installs an observer on each of them, so that it can add a
// thread while one is blocked: requests that need no slow work keep being
// served however many others are waiting.
#ifndef QUAYLOCK_BASE_BLOCKING_H_
#define QUAYLOCK_BASE_BLOCKING_H_

namespace quaylock {

class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  virtual void enterBlocking() = 0;
  virtual void leaveBlocking() = 0;
};

// Installs `observer` for the calling thread (nullptr removes it).
void setThreadBlockingObserver(BlockingObserver* observer);

// RAII: tells the calling thread's observer, if any, that a blocking stretch
// begins and ends. Cheap when no observer is installed.
class ScopedBlocking {
 public:
  ScopedBlocking();
  ~ScopedBlocking();
  ScopedBlocking(const ScopedBlocking&) = delete;
  ScopedBlocking& operator=(const ScopedBlocking&) = delete;

 private:
  BlockingObserver* observer_;
};

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_BLOCKING_H_
