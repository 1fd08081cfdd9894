// Copies between buffers allocated apart (a receive buffer into blocks, blocks into a result),
// at the same speed whatever their relative alignment.
#pragma once

#include <cstddef>

// memcpy for buffers that do not overlap. glibc copies large pieces with `rep movsb`, which on
// some x86-64 cores runs ten times slower when the destination sits a few bytes past the
// source's alignment (measured: 1.6 GB/s against 16 GB/s for 16 KiB pieces); this copy does
// not depend on it.
void PlatformCopyBytes(void* to, const void* from, size_t size);

// The same copy with non-temporal stores: the bytes go to memory without passing through this
// core's cache, so a large copy that another thread reads later does not evict what this thread
// works on next (a receive buffer). The stores are not ordered with later ones: call
// PlatformStreamFence once, after a run of copies, before the bytes are published to another
// thread.
void PlatformStreamBytes(void* to, const void* from, size_t size);
void PlatformStreamFence();
