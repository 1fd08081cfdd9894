// A hash map keyed by object address, for the graph walks (the copier's clones, the searches'
// visited sets): open addressing with linear probing in one block, so a look-up is usually one
// cache line, where a tree or a node-based map costs a miss per level or per node.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "NamedStdAllocator.h"
#include "VellPrefetch.h"

// The value of a map used as a set: it takes no room in the slots.
struct VellNoValue {};

template <class V>
class VellPointerMap {
 public:
  explicit VellPointerMap(const char* tag) : m_slots(NamedStdAllocator<Slot>(tag)) {}

  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }

  V* Find(const void* key) {
    if (m_count == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & m_mask) {
      Slot& s = m_slots[i];
      if (s.key == key) return &s.value;
      if (!s.key) return nullptr;
    }
  }

  // Adds the key with the value; false (nothing changed) when the key is present.
  bool Insert(const void* key, V value = V{}) {
    if ((m_count + 1) * 2 > m_slots.size()) Grow();
    for (size_t i = Home(key);; i = (i + 1) & m_mask) {
      Slot& s = m_slots[i];
      if (s.key == key) return false;
      if (!s.key) {
        s = Slot{key, std::move(value)};
        ++m_count;
        return true;
      }
    }
  }

  void Erase(const void* key) {
    if (m_count == 0) return;
    size_t i = Home(key);
    for (; m_slots[i].key != key; i = (i + 1) & m_mask)
      if (!m_slots[i].key) return;
    // Backward shift: later entries of the run move up so no look-up stops short.
    for (size_t j = (i + 1) & m_mask; m_slots[j].key; j = (j + 1) & m_mask) {
      const size_t home = Home(m_slots[j].key);
      if (((j - home) & m_mask) >= ((j - i) & m_mask)) {
        m_slots[i] = std::move(m_slots[j]);
        i = j;
      }
    }
    m_slots[i] = Slot{};
    --m_count;
  }

  // Room for count entries in all, so that adding up to that many grows the block at most once,
  // now, instead of step by step.
  void Reserve(size_t count) {
    if (count * 2 <= m_slots.size()) return;
    size_t size = m_slots.empty() ? 64 : m_slots.size();
    while (size < count * 2) size *= 2;
    Rehash(size);
  }

  // Starts loading the line where a look-up of the key begins; changes nothing.
  void Prefetch(const void* key) const {
    if (m_count != 0) VellPrefetch(m_slots.data() + Home(key));
  }

  template <class F>
  void ForEach(F&& visit) {
    for (Slot& s : m_slots)
      if (s.key) visit(s.key, s.value);
  }

  void Clear() {
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_mask = 0;
    m_count = 0;
  }

  // Empties the map for another run of the same kind: a block at least a quarter full is kept
  // (zeroed), so a run of about the same size needs no new memory; a sparse one is freed.
  void Reset() {
    if (m_count * 4 < m_slots.size()) return Clear();
    std::fill(m_slots.begin(), m_slots.end(), Slot{});
    m_count = 0;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    [[no_unique_address]] V value{};
  };

  size_t Home(const void* key) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull >>
                               32) &
           m_mask;
  }

  void Grow() { Rehash(m_slots.empty() ? 64 : m_slots.size() * 2); }

  void Rehash(size_t size) {
    std::vector<Slot, NamedStdAllocator<Slot>> old(m_slots.get_allocator());
    old.swap(m_slots);
    m_slots.resize(size);
    m_mask = m_slots.size() - 1;
    m_count = 0;
    for (Slot& s : old)
      if (s.key) Insert(s.key, std::move(s.value));
  }

  std::vector<Slot, NamedStdAllocator<Slot>> m_slots;
  size_t m_mask = 0;
  size_t m_count = 0;
};
