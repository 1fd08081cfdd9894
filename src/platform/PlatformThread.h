// Thread identity on Linux: the kernel thread id, cached per thread.
#pragma once

#include <cstdint>

// The calling thread's kernel id (never 0).
uint32_t PlatformCurrentThreadId();
