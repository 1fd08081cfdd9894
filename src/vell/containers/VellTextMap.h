// The dictionary's storage: text keys to object pointers in one block (open addressing,
// linear probing, each slot keeping its key's hash), so a look-up hashes the key once and
// usually touches one cache line. Iteration follows the slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NamedStdAllocator.h"

class IRoot;

class VellTextMap {
 public:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    std::string key;
    IRoot* value = nullptr;
  };

  explicit VellTextMap(const char* tag) : m_slots(NamedStdAllocator<Slot>(tag)) {}

  size_t size() const { return m_count; }

  IRoot* Find(std::string_view key) const {
    if (m_count == 0) return nullptr;
    const uint64_t hash = Hash(key);
    for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.hash == hash && s.key == key) return s.value;
      if (!s.hash) return nullptr;
    }
  }

  // Stores the value under the key; the value it replaces (null for a new key).
  IRoot* Put(std::string_view key, IRoot* value) {
    if ((m_count + 1) * 2 > m_slots.size()) Grow();
    const uint64_t hash = Hash(key);
    for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
      Slot& s = m_slots[i];
      if (s.hash == hash && s.key == key) return std::exchange(s.value, value);
      if (!s.hash) {
        s.key.assign(key);  // may throw: the slot stays empty
        s.hash = hash;
        s.value = value;
        ++m_count;
        return nullptr;
      }
    }
  }

  // Takes the key out; its value, or null when it was not there.
  IRoot* Take(std::string_view key) {
    if (m_count == 0) return nullptr;
    const uint64_t hash = Hash(key);
    size_t i = hash & m_mask;
    for (; !(m_slots[i].hash == hash && m_slots[i].key == key); i = (i + 1) & m_mask)
      if (!m_slots[i].hash) return nullptr;
    IRoot* value = m_slots[i].value;
    // Backward shift: later entries of the run move up so no look-up stops short.
    for (size_t j = (i + 1) & m_mask; m_slots[j].hash; j = (j + 1) & m_mask) {
      const size_t home = m_slots[j].hash & m_mask;
      if (((j - home) & m_mask) >= ((j - i) & m_mask)) {
        m_slots[i] = std::move(m_slots[j]);
        i = j;
      }
    }
    m_slots[i] = Slot{};
    --m_count;
    return value;
  }

  // The slots in order, empty ones included (their hash is 0).
  const std::vector<Slot, NamedStdAllocator<Slot>>& Slots() const { return m_slots; }

  // Hands the whole storage over (for a release outside the map), leaving the map empty.
  std::vector<Slot, NamedStdAllocator<Slot>> TakeAll() {
    std::vector<Slot, NamedStdAllocator<Slot>> all(m_slots.get_allocator());
    all.swap(m_slots);
    m_mask = 0;
    m_count = 0;
    return all;
  }

 private:
  // FNV-1a, never 0.
  static uint64_t Hash(std::string_view key) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 29;
    return h ? h : 1;
  }

  void Grow() {
    std::vector<Slot, NamedStdAllocator<Slot>> old(m_slots.get_allocator());
    std::vector<Slot, NamedStdAllocator<Slot>> bigger(old.get_allocator());
    bigger.resize(m_slots.empty() ? 16 : m_slots.size() * 2);  // may throw: nothing changed
    old.swap(m_slots);
    m_slots.swap(bigger);
    m_mask = m_slots.size() - 1;
    for (Slot& s : old) {
      if (!s.hash) continue;
      size_t i = s.hash & m_mask;
      while (m_slots[i].hash) i = (i + 1) & m_mask;
      m_slots[i] = std::move(s);
    }
  }

  std::vector<Slot, NamedStdAllocator<Slot>> m_slots;
  size_t m_mask = 0;
  size_t m_count = 0;
};
