// The shared-string pool: equal texts share one immutable copy for the process, so pooled
// strings compare by pointer. A pool hit compares the text, so two texts with the same hash
// never share a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "VellIdentifiers.h"
#include "VellStringTable.h"
#include "ZorExport.h"

// The pooled copy; null or empty texts give the shared empty text without locking.
ZOR_API const char* VellAllocateSharedStringFromPool(const char* text);
ZOR_API const wchar_t* VellAllocateSharedStringFromPool(const wchar_t* text);
// Pool sizes: texts and bytes of the narrow and the wide pool.
ZOR_API void VellGetSharedStringStatistics(size_t* narrowCount, size_t* narrowBytes,
                                           size_t* wideCount, size_t* wideBytes);

// A pooled string: one pointer to the pooled text, whose record (hash, length) lies just in
// front of it; the empty string has no record.
template <class CharT>
class VellSharedStringT;

template <>
class VellSharedStringT<char> {
 public:
  VellSharedStringT() : m_text(Ve::EmptyTypeName()) {}
  explicit VellSharedStringT(const char* text) : m_text(VellAllocateSharedStringFromPool(text)) {}
  explicit VellSharedStringT(const std::string& text) : VellSharedStringT(text.c_str()) {}

  const char* c_str() const { return m_text; }
  bool empty() const { return m_text[0] == '\0'; }
  size_t size() const { return empty() ? 0 : VellStringTable::RecordOf(m_text)->byteCount - 1; }
  std::string_view view() const { return {m_text, size()}; }

  bool operator==(const VellSharedStringT& other) const { return m_text == other.m_text; }

 private:
  const char* m_text;
};
static_assert(sizeof(VellSharedStringT<char>) == sizeof(void*));
