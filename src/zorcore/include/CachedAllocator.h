// A pool of fixed-size records carved from blocks of a given record count: taking and giving
// back a record is a free-list pop and push under the pool's lock. Blocks are added when the
// free list runs dry; Compact gives back every block but the first whose records are all free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>

#include "TrackableContainer.h"
#include "ZORMemory.h"

template <class T>
class CachedAllocator {
 public:
  // The tag names the pool's blocks in the memory tracker ("cached PoolAllocatedYamlEvent").
  CachedAllocator(const char* tag, uint32_t recordsPerBlock)
      : m_tag(tag),
        m_recordsPerBlock(std::max<uint32_t>(recordsPerBlock, 1)),
        m_blocks(NamedStdAllocator<uint8_t*>(tag)) {}

  ~CachedAllocator() {
    for (uint8_t* block : m_blocks) ZORAlignedFreeWithTracking(block);
  }

  CachedAllocator(const CachedAllocator&) = delete;
  CachedAllocator& operator=(const CachedAllocator&) = delete;

  // Storage for one T (not constructed), or null when no block can be added.
  T* Allocate() {
    std::lock_guard lock(m_mutex);
    if (m_freeList == nullptr && !AddBlock()) return nullptr;
    FreeRecord* record = m_freeList;
    m_freeList = record->next;
    ++m_inUse;
    return reinterpret_cast<T*>(record);
  }

  // Gives back storage from Allocate (the T already destroyed); null is ignored.
  void Free(T* pointer) {
    if (pointer == nullptr) return;
    std::lock_guard lock(m_mutex);
    auto* record = reinterpret_cast<FreeRecord*>(pointer);
    record->next = m_freeList;
    m_freeList = record;
    --m_inUse;
  }

  // Adds the first block now (the pool's users build it at load time).
  bool Reserve() {
    std::lock_guard lock(m_mutex);
    return !m_blocks.empty() || AddBlock();
  }

  // Frees every block but the first whose records are all free; false when the count of free
  // records per block could not be made (nothing changes then).
  bool Compact() {
    std::lock_guard lock(m_mutex);
    if (m_blocks.size() <= 1) return true;
    try {
      TrackableStdVector<uint32_t> counts(
          m_blocks.size(), 0, NamedStdAllocator<uint32_t>("CachedAllocator::Compact::counts"));
      TrackableStdVector<size_t> order(
          NamedStdAllocator<size_t>("CachedAllocator::Compact::counts"));
      order.reserve(m_blocks.size());
      for (size_t i = 0; i < m_blocks.size(); ++i) order.push_back(i);
      // Blocks by address, so a record's block is found by a binary search.
      const std::less<const uint8_t*> before;
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return before(m_blocks[a], m_blocks[b]); });
      const auto blockOf = [&](const FreeRecord* record) {
        const auto* address = reinterpret_cast<const uint8_t*>(record);
        auto it = std::upper_bound(
            order.begin(), order.end(), address,
            [&](const uint8_t* a, size_t index) { return before(a, m_blocks[index]); });
        return *(it - 1);
      };
      for (FreeRecord* record = m_freeList; record != nullptr; record = record->next)
        ++counts[blockOf(record)];

      FreeRecord** link = &m_freeList;
      while (FreeRecord* record = *link) {
        const size_t block = blockOf(record);
        if (block != 0 && counts[block] == m_recordsPerBlock) {
          *link = record->next;  // the block goes: unlink its records
        } else {
          link = &record->next;
        }
      }
      size_t kept = 0;
      for (size_t i = 0; i < m_blocks.size(); ++i) {
        if (i != 0 && counts[i] == m_recordsPerBlock) {
          ZORAlignedFreeWithTracking(m_blocks[i]);
        } else {
          m_blocks[kept++] = m_blocks[i];
        }
      }
      m_blocks.resize(kept);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  uint32_t InUse() const {
    std::lock_guard lock(m_mutex);
    return m_inUse;
  }
  // Records in all blocks, taken or free.
  size_t Capacity() const {
    std::lock_guard lock(m_mutex);
    return m_blocks.size() * m_recordsPerBlock;
  }
  size_t BlockCount() const {
    std::lock_guard lock(m_mutex);
    return m_blocks.size();
  }

 private:
  struct FreeRecord {
    FreeRecord* next;
  };

  static constexpr size_t kRecordAlignment = std::max(alignof(T), alignof(FreeRecord));
  static constexpr size_t kRecordSize =
      (std::max(sizeof(T), sizeof(FreeRecord)) + kRecordAlignment - 1) / kRecordAlignment *
      kRecordAlignment;

  bool AddBlock() {
    if (m_recordsPerBlock > kZorMaxAllocationSize / kRecordSize) return false;
    try {
      m_blocks.reserve(m_blocks.size() + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    auto* block = static_cast<uint8_t*>(ZORAlignedMallocWithTracking(
        m_recordsPerBlock * kRecordSize, kRecordAlignment, m_tag, "CachedAllocator", __LINE__));
    if (block == nullptr) return false;
    m_blocks.push_back(block);
    // Thread the new records onto the free list in address order.
    for (uint32_t i = m_recordsPerBlock; i-- > 0;) {
      auto* record = reinterpret_cast<FreeRecord*>(block + i * kRecordSize);
      record->next = m_freeList;
      m_freeList = record;
    }
    return true;
  }

  const char* m_tag;
  const uint32_t m_recordsPerBlock;
  mutable std::mutex m_mutex;
  TrackableStdVector<uint8_t*> m_blocks;
  FreeRecord* m_freeList = nullptr;
  uint32_t m_inUse = 0;
};
