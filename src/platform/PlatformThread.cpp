#include "PlatformThread.h"

#include <unistd.h>

uint32_t PlatformCurrentThreadId() {
  static thread_local uint32_t s_id = static_cast<uint32_t>(gettid());
  return s_id;
}
