// A hash table keyed by 64-bit integers whose entries are also threaded on one list, newest
// first, so a table can be walked in a stable order while entries come and go. Removed nodes
// can be kept for reuse, so a busy table stops allocating.
//
// The built-in cursor (getFirst/getNext) is shared state: a walk that may overlap another
// (one under the read side of a lock) uses `visit`, which keeps its own position.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

namespace Zor {

template <class T>
class LinkHash {
 public:
  explicit LinkHash(bool keepFreedNodes = true) : m_keepFreed(keepFreedNodes) { resize(4); }
  ~LinkHash() {
    clear();
    while (m_free) {
      Node* next = m_free->bucketNext;
      delete m_free;
      m_free = next;
    }
    delete[] m_buckets;
  }
  LinkHash(const LinkHash&) = delete;
  LinkHash& operator=(const LinkHash&) = delete;

  // A new entry at the head of the walk; the caller fills the value. Never checks for an
  // entry with the same key: callers that want one entry a key remove first.
  T* add(uint64_t key) {
    Node* node = m_free;
    if (m_keepFreed && node) {
      m_free = node->bucketNext;
      node->value = T{};
    } else {
      node = new Node{};
    }
    node->key = key;
    Node*& bucket = m_buckets[BucketOf(key)];
    node->bucketNext = bucket;
    bucket = node;
    node->listPrev = nullptr;
    node->listNext = m_head;
    if (m_head) m_head->listPrev = node;
    m_head = node;
    if (++m_count > m_growThreshold) resize(m_bucketCount * 2);
    return &node->value;
  }
  void addItem(T value, uint64_t key) { *add(key) = value; }

  T* get(uint64_t key) const {
    for (Node* node = m_buckets[BucketOf(key)]; node; node = node->bucketNext)
      if (node->key == key) return &node->value;
    return nullptr;
  }
  // The value itself, or a zero value (pointer-valued tables: null).
  T getItem(uint64_t key) const {
    const T* value = get(key);
    return value ? *value : T{};
  }

  bool remove(uint64_t key) {
    Node** link = &m_buckets[BucketOf(key)];
    while (*link && (*link)->key != key) link = &(*link)->bucketNext;
    Node* node = *link;
    if (!node) return false;
    *link = node->bucketNext;
    // The walk continues with the entry that followed the removed one.
    if (m_cursor == node) m_cursor = node->listPrev;
    if (node->listPrev)
      node->listPrev->listNext = node->listNext;
    else
      m_head = node->listNext;
    if (node->listNext) node->listNext->listPrev = node->listPrev;
    if (m_keepFreed) {
      node->value = T{};
      node->bucketNext = m_free;
      m_free = node;
    } else {
      delete node;
    }
    --m_count;
    return true;
  }

  // Frees every entry; the free list and the buckets stay.
  void clear() {
    for (uint32_t b = 0; b < m_bucketCount; ++b) {
      for (Node* node = m_buckets[b]; node;) {
        Node* next = node->bucketNext;
        delete node;
        node = next;
      }
      m_buckets[b] = nullptr;
    }
    m_head = m_cursor = nullptr;
    m_count = 0;
  }

  // Rehashes into n buckets (at least 4); the walk's order stays.
  void resize(uint32_t n) {
    if (n < 4) n = 4;
    Node** buckets = new Node*[n]();
    m_bucketCount = n;
    for (Node* node = m_head; node; node = node->listNext) {
      Node*& bucket = buckets[BucketOf(node->key)];
      node->bucketNext = bucket;
      bucket = node;
    }
    delete[] m_buckets;
    m_buckets = buckets;
    m_growThreshold = n - n / 4;
  }

  // The built-in walk, newest first; null at the end.
  T* getFirst() {
    m_cursor = m_head;
    return m_cursor ? &m_cursor->value : nullptr;
  }
  T* getNext() {
    m_cursor = m_cursor ? m_cursor->listNext : m_head;
    return m_cursor ? &m_cursor->value : nullptr;
  }
  T* getCurrent() const { return m_cursor ? &m_cursor->value : nullptr; }
  uint64_t getCurrentKey() const { return m_cursor ? m_cursor->key : 0; }

  // A walk with its own position: visit(key, value&) for each entry, newest first; a visit
  // answering false stops the walk. Entries must not be added or removed meanwhile.
  template <class Visit>
  void visit(Visit&& fn) const {
    for (Node* node = m_head; node; node = node->listNext) {
      if constexpr (std::is_same_v<decltype(fn(node->key, node->value)), bool>) {
        if (!fn(node->key, node->value)) return;
      } else {
        fn(node->key, node->value);
      }
    }
  }

  uint32_t count() const { return m_count; }
  uint32_t bucketCount() const { return m_bucketCount; }

 private:
  struct Node {
    T value;
    uint64_t key;
    Node* bucketNext;
    Node* listNext;
    Node* listPrev;
  };

  uint32_t BucketOf(uint64_t key) const { return static_cast<uint32_t>(key % m_bucketCount); }

  Node* m_head = nullptr;
  Node* m_cursor = nullptr;
  Node* m_free = nullptr;
  bool m_keepFreed;
  Node** m_buckets = nullptr;
  uint32_t m_bucketCount = 0;
  uint32_t m_count = 0;
  uint32_t m_growThreshold = 0;
};

}  // namespace Zor
