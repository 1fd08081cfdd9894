// Starts loading the cache line at an address, for a walk that knows what it reads next.
#pragma once

// GCC drops a __builtin_prefetch that sits under a branch in a loop with calls in it; the
// instruction itself, as an asm with effects, stays where it is written. A prefetch never
// faults, so any address may be given.
inline void VellPrefetch(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
  __builtin_prefetch(address);
#endif
}

// An object's first two lines: what a lock or a release of a small counted object reads (its
// vtable pointer and its lock count) lies there.
inline void VellPrefetchObject(const void* object) {
  VellPrefetch(object);
  VellPrefetch(static_cast<const char*>(object) + 64);
}
