// Interning table: one copy of each text per process, keyed by the text's FNV-1 hash
// (terminating zero included). Used under its owner's lock; it does no locking itself.
// Interned texts never move and live as long as their table; the process-wide tables (type
// names, shared strings) are never destroyed, so their texts are never freed.
//
// Changes after the first version: a table that is destroyed frees its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "NamedStdAllocator.h"
#include "ZorExport.h"

class VellStringTable {
 public:
  // compareText false: a hash hit is the same name (the type-name table, where identifier
  // equality is hash equality anyway). compareText true: a hit also compares the text and
  // colliding texts get entries of their own (the shared-string pools).
  ZOR_API explicit VellStringTable(bool compareText);
  ZOR_API ~VellStringTable();
  VellStringTable(const VellStringTable&) = delete;
  VellStringTable& operator=(const VellStringTable&) = delete;

  // The interned copy (null when its allocation failed; *hash is written either way).
  ZOR_API const char* Intern(const char* text, uint32_t* hash);
  ZOR_API const wchar_t* Intern(const wchar_t* text, uint32_t* hash);

  size_t GetCount() const { return m_count; }
  size_t GetTotalBytes() const { return m_totalBytes; }

  // Every interned text is preceded by this header; the pools' string handle reads it.
  struct Record {
    Record* next;  // next text with the same hash (only with compareText)
    uint32_t hash;
    uint32_t byteCount;  // text bytes including the terminator
  };
  static const Record* RecordOf(const void* text) {
    return reinterpret_cast<const Record*>(static_cast<const char*>(text) - sizeof(Record));
  }

 private:
  const void* InternBytes(const void* text, uint32_t byteCount, uint32_t* hash);

  using Map = std::unordered_map<uint32_t, Record*, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                 NamedStdAllocator<std::pair<const uint32_t, Record*>>>;
  Map m_strings;
  bool m_compareText;
  size_t m_count = 0;
  size_t m_totalBytes = 0;
};

// The type-name table of identifiers, its lock held around every interning.
ZOR_API VellStringTable& VellGetTypeNameTable();
