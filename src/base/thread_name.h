// Threads carry names the system shows (ps -L, /proc/PID/task/*/comm, a
// debugger), so that an operator can tell which of them is busy or stuck.
// The table of threads is in core/threads.h.
#ifndef QUAYLOCK_BASE_THREAD_NAME_H_
#define QUAYLOCK_BASE_THREAD_NAME_H_

namespace quaylock {

// Names the calling thread; a name is at most 15 bytes (longer ones are cut).
void nameThisThread(const char* name);

}  // namespace quaylock

#endif  // QUAYLOCK_BASE_THREAD_NAME_H_
