// The tracker's interned names in one fixed region: 8-byte index entries {hash, record
// offset} grow upward from the start, sorted by hash; string records {size, references,
// text and zero} grow downward from the end. It never reallocates and never removes a name.
#pragma once

#include <cstddef>
#include <cstdint>

class ZorMemoryTrackerNameTable {
 public:
  static constexpr size_t kRegionSize = 0x80000;

  ZorMemoryTrackerNameTable();

  // The hash of the text, interned; 0 for null and when the table is full (the name then
  // stays unnamed). A text whose hash is already known shares the first text's entry.
  uint32_t Intern(const char* text);
  // The interned text of a hash, or null.
  const char* Find(uint32_t hash) const;

  uint32_t Count() const { return m_count; }
  // The i-th name in hash order.
  uint32_t HashAt(uint32_t i) const { return Index()[i].hash; }
  const char* TextAt(uint32_t i) const { return TextOf(Index()[i].recordOffset); }

 private:
  struct IndexEntry {
    uint32_t hash;
    uint32_t recordOffset;  // from the region start
  };
  struct StringRecord {  // the text and its zero follow
    uint32_t size;
    uint32_t references;
  };
  static constexpr size_t kRecordHeaderSize = sizeof(StringRecord);

  IndexEntry* Index() { return reinterpret_cast<IndexEntry*>(m_region); }
  const IndexEntry* Index() const { return reinterpret_cast<const IndexEntry*>(m_region); }
  StringRecord* Record(uint32_t offset) {
    return reinterpret_cast<StringRecord*>(m_region + offset);
  }
  const StringRecord* Record(uint32_t offset) const {
    return reinterpret_cast<const StringRecord*>(m_region + offset);
  }
  const char* TextOf(uint32_t offset) const {
    return reinterpret_cast<const char*>(m_region + offset + kRecordHeaderSize);
  }
  // The first index position whose hash is not below the given one.
  uint32_t LowerBound(uint32_t hash) const;

  uint32_t m_count = 0;
  uint32_t m_lowestRecord = kRegionSize;
  alignas(8) unsigned char m_region[kRegionSize];
};
