// The standard-container allocator of the library: every allocation goes through the tracking
// allocator with the container's name ("owner/member") as its tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "ZORMemory.h"

template <class T>
class NamedStdAllocator {
 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  // Every instance allocates from the same heap; the name is only the tag.
  using is_always_equal = std::true_type;

  static constexpr size_t kNameCapacity = 64;  // at most 63 bytes and the terminating zero

  NamedStdAllocator() noexcept : NamedStdAllocator("NamedStdAllocator/unnamed") {}
  explicit NamedStdAllocator(const char* name) noexcept { SetName(name); }
  NamedStdAllocator(const NamedStdAllocator& other) noexcept = default;
  template <class U>
  NamedStdAllocator(const NamedStdAllocator<U>& other) noexcept {
    std::memcpy(m_name, other.GetName(), kNameCapacity);
  }
  NamedStdAllocator& operator=(const NamedStdAllocator&) noexcept = default;

  const char* GetName() const noexcept { return m_name; }

  T* allocate(size_t count) {
    if (count > kZorMaxAllocationSize / sizeof(T)) throw std::bad_array_new_length();
    void* block;
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      block = ZORAlignedMallocWithTracking(count * sizeof(T), alignof(T), m_name,
                                           "NamedStdAllocator", __LINE__);
    } else {
      block = ZORMallocWithTracking(count * sizeof(T), m_name, "NamedStdAllocator", __LINE__);
    }
    if (block == nullptr) throw std::bad_alloc();  // containers expect an exception, not null
    return static_cast<T*>(block);
  }

  void deallocate(T* block, size_t) noexcept {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ZORAlignedFreeWithTracking(block);
    } else {
      ZORFreeWithTracking(block);
    }
  }

  template <class U>
  friend bool operator==(const NamedStdAllocator&, const NamedStdAllocator<U>&) noexcept {
    return true;
  }

 private:
  // Longer names are cut at a UTF-8 character boundary.
  void SetName(const char* name) noexcept {
    size_t length = name ? std::strlen(name) : 0;
    if (length >= kNameCapacity) {
      length = kNameCapacity - 1;
      while (length > 0 && (static_cast<uint8_t>(name[length]) & 0xC0) == 0x80) --length;
    }
    if (length > 0) std::memcpy(m_name, name, length);
    m_name[length] = '\0';
  }

  char m_name[kNameCapacity];
};
