// The allocator of a list's element storage: every block is tagged "VellList". It holds no
// name of its own, so a list, one of the most numerous objects, spends no cache line on one.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "ZORMemory.h"

template <class T>
struct VellListAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  VellListAllocator() = default;
  template <class U>
  VellListAllocator(const VellListAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > kZorMaxAllocationSize / sizeof(T)) throw std::bad_array_new_length();
    void* block = ZORMallocWithTracking(count * sizeof(T), "VellList", "VellList", __LINE__);
    if (block == nullptr) throw std::bad_alloc();  // containers expect an exception, not null
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { ZORFreeWithTracking(block); }

  template <class U>
  bool operator==(const VellListAllocator<U>&) const noexcept {
    return true;
  }
};
