#include "base/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace quaylock {

void nameThisThread(const char* name) {
  // pthread_setname_np refuses names of more than 15 bytes outright.
  const std::string cut(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quaylock
