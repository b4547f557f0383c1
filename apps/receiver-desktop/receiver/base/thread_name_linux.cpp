#include "receiver/base/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace corvane {

void name_this_thread(const char* name) {
  char buffer[16];  // the kernel's limit, terminator included
  std::strncpy(buffer, name, sizeof buffer - 1);
  buffer[sizeof buffer - 1] = '\0';
  pthread_setname_np(pthread_self(), buffer);
}

}  // namespace corvane
