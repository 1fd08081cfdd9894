// The string coding of packets: a string that is a row of the shared string table travels as
// its row index, any other as its length and bytes. Strings sent as literals can be
// catalogued with a use count, to find candidates for the table. Used on the Python thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ZorExport.h"
#include "net/LinkHash.h"

class BitPacker;
class BitPackerManaged;

class ZOR_API VellNetStrings {
 public:
  static constexpr uint32_t kRowCount = 195;

  VellNetStrings();
  ~VellNetStrings();
  VellNetStrings(const VellNetStrings&) = delete;
  VellNetStrings& operator=(const VellNetStrings&) = delete;

  bool Pack(const char* bytes, size_t length, BitPackerManaged& writer);
  // The text points into the reader's buffer or at a table row.
  bool Unpack(const char** text, uint32_t* length, BitPacker& reader);

  // Literals shorter than this are catalogued; 0 switches the catalogue off.
  uint32_t GetNewStringMaxLen() const { return m_newStringMaxLen; }
  void SetNewStringMaxLen(uint32_t length) { m_newStringMaxLen = length; }

  // visit(text, count) for each table row (with its hits) / each catalogued string.
  template <class Visit>
  void VisitTable(Visit&& visit) const {
    for (uint32_t row = 0; row < kRowCount; ++row) visit(Row(row), m_hits[row]);
  }
  template <class Visit>
  void VisitCatalogue(Visit&& visit) const {
    m_catalogue.visit([&](uint64_t, const Entry& e) { visit(std::string_view(e.text), e.count); });
  }

  static std::string_view Row(uint32_t row);
  // FNV-1a over the bytes up to the first zero, without a terminator.
  static uint32_t Hash(const char* bytes, size_t length);

 private:
  struct Entry {
    uint64_t count = 0;
    int32_t row = -1;
    char* text = nullptr;  // catalogue entries own a zero-terminated copy
  };

  Zor::LinkHash<Entry> m_table;
  Zor::LinkHash<Entry> m_catalogue;
  uint64_t m_hits[kRowCount] = {};
  uint32_t m_newStringMaxLen = 0;
};
