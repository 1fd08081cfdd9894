/*
 * Interns names by hash in a region that fills from both ends. Intern and Find both look a hash up
 * through LowerBound, so the index must stay sorted, and Intern writes a record and an index entry
 * just for a hash not yet present. Nothing here locks, so an Intern must not overlap another call
 * on the same table.
 */
#include "ZorMemoryTrackerNameTable.h"

#include <cstring>

#include "ZorHash.h"

ZorMemoryTrackerNameTable::ZorMemoryTrackerNameTable() = default;

uint32_t ZorMemoryTrackerNameTable::LowerBound(uint32_t hash) const {
  uint32_t low = 0;
  uint32_t high = m_count;
  const IndexEntry* index = Index();
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (index[mid].hash < hash)
      low = mid + 1;
    else
      high = mid;
  }
  // Equals m_count when no entry qualifies, so callers check the range before they read.
  return low;
}

uint32_t ZorMemoryTrackerNameTable::Intern(const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  if (length > kRegionSize) return 0;
  uint32_t hash = ZorHashFNV1(text, static_cast<uint32_t>(length));
  uint32_t position = LowerBound(hash);
  IndexEntry* index = Index();
  if (position < m_count && index[position].hash == hash) {
    StringRecord* record = Record(index[position].recordOffset);
    // Sticks at UINT32_MAX instead of wrapping to 0.
    if (record->references != UINT32_MAX) ++record->references;
    return hash;
  }
  // Header, text and zero, in whole 4-byte units.
  uint32_t recordSize = static_cast<uint32_t>((length + kRecordHeaderSize + 4) & ~size_t{3});
  size_t indexEnd = (static_cast<size_t>(m_count) + 1) * sizeof(IndexEntry);
  // The first test keeps the subtraction in the second from wrapping. A 3-letter text takes 8 + 3
  // + 1 = 12 bytes; a 4-letter one takes 13, rounded up to 16.
  if (recordSize > m_lowestRecord || indexEnd > m_lowestRecord - recordSize) return 0;

  m_lowestRecord -= recordSize;
  StringRecord* record = Record(m_lowestRecord);
  record->size = recordSize;
  record->references = 1;
  std::memcpy(m_region + m_lowestRecord + kRecordHeaderSize, text, length + 1);
  std::memmove(index + position + 1, index + position, (m_count - position) * sizeof(IndexEntry));
  index[position] = {hash, m_lowestRecord};
  ++m_count;
  return hash;
}

const char* ZorMemoryTrackerNameTable::Find(uint32_t hash) const {
  uint32_t position = LowerBound(hash);
  if (position < m_count && Index()[position].hash == hash)
    return TextOf(Index()[position].recordOffset);
  return nullptr;
}
