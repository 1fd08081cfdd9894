// Interning table: hash map from the text's FNV-1 hash to its one copy.
#include "VellStringTable.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "ZORMemory.h"
#include "ZorHash.h"

VellStringTable::VellStringTable(bool compareText)
    : m_strings(
          NamedStdAllocator<std::pair<const uint32_t, Record*>>("VellStringTable::m_strings")),
      m_compareText(compareText) {}

// The process-wide tables are never destroyed (their texts must outlive every static object);
// a table of a shorter life takes its texts with it.
VellStringTable::~VellStringTable() {
  for (auto& [hash, head] : m_strings) {
    while (Record* record = head) {
      head = record->next;
      ZORFreeWithTracking(record);
    }
  }
}

const void* VellStringTable::InternBytes(const void* text, uint32_t byteCount, uint32_t* hash) {
  const uint32_t h = ZorHashFNV1(text, byteCount);
  *hash = h;

  Record* head = nullptr;
  if (auto it = m_strings.find(h); it != m_strings.end()) {
    head = it->second;
    if (!m_compareText) {
      return head + 1;
    }
    for (Record* r = head; r != nullptr; r = r->next) {
      if (r->byteCount == byteCount && std::memcmp(r + 1, text, byteCount) == 0) {
        return r + 1;
      }
    }
  }

  auto* record = static_cast<Record*>(ZORMallocWithTracking(
      sizeof(Record) + byteCount, "Shared string", "VellStringTable", __LINE__));
  if (record == nullptr) {
    return nullptr;
  }
  record->next = head;
  record->hash = h;
  record->byteCount = byteCount;
  std::memcpy(record + 1, text, byteCount);
  m_strings[h] = record;
  ++m_count;
  m_totalBytes += byteCount;
  return record + 1;
}

const char* VellStringTable::Intern(const char* text, uint32_t* hash) {
  const size_t length = std::strlen(text) + 1;
  return static_cast<const char*>(InternBytes(text, static_cast<uint32_t>(length), hash));
}

const wchar_t* VellStringTable::Intern(const wchar_t* text, uint32_t* hash) {
  const size_t length = (std::wcslen(text) + 1) * sizeof(wchar_t);
  return static_cast<const wchar_t*>(InternBytes(text, static_cast<uint32_t>(length), hash));
}
