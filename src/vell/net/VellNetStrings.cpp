// The string coding and its two tables.
#include "net/VellNetStrings.h"

#include <cstring>
#include <iterator>

#include "ZORMemory.h"
#include "ZorLog.h"
#include "net/BitPacker.h"

namespace {

// Codes a string as a flag followed by either a row index or a length and the bytes. The
// constructor indexes the rows by hash, Pack looks strings up there, and Unpack follows the flag
// back to a row or to the bytes in the packet. The hash itself does not travel, so both ends need
// the same rows in the same order. Pack also keeps the hit counts and the catalogue.
const char* const kRows[] = {
#include "net/marshal/MarshalStringRows.inc"
};
static_assert(std::size(kRows) == VellNetStrings::kRowCount);

constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;
constexpr char kStringEntryTag[] = "VellNet/StringEntry";

ZorLogChannel_t s_channel("vell", "VellNet");

}  // namespace

VellNetStrings::VellNetStrings() {
  for (uint32_t row = 0; row < kRowCount; ++row) {
    const std::string_view text = Row(row);
    m_table.add(Hash(text.data(), text.size()))->row = static_cast<int32_t>(row);
  }
}

VellNetStrings::~VellNetStrings() {
  // Only catalogue entries own text; the constructor gives table entries just a row number.
  m_catalogue.visit([](uint64_t, Entry& e) { ZORFreeWithTracking(e.text); });
}

std::string_view VellNetStrings::Row(uint32_t row) {
  return kRows[row];
}

uint32_t VellNetStrings::Hash(const char* bytes, size_t length) {
  uint32_t hash = kFnvOffsetBasis;
  for (size_t i = 0; i < length && bytes[i]; ++i) {
    // The byte is sign-extended first, so 0x80 is mixed in as 0xFFFFFF80.
    hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    hash *= kFnvPrime;
  }
  return hash;
}

bool VellNetStrings::Pack(const char* bytes, size_t length, BitPackerManaged& writer) {
  const uint64_t hash = Hash(bytes, length);
  // A hash hit is taken only for the row's own text: a colliding string, or a row followed by
  // a zero byte, goes as a literal, so the peer reads back what was sent.
  if (const Entry* entry = m_table.get(hash)) {
    const std::string_view row = Row(static_cast<uint32_t>(entry->row));
    if (row == std::string_view(bytes, length)) {
      ++m_hits[entry->row];
      return writer.WriteBool(true) && writer.WriteVarUInt32(static_cast<uint32_t>(entry->row));
    }
  }
  // The length travels as 32 bits, so a longer string is refused before anything is written.
  if (length > UINT32_MAX) return false;
  if (!writer.WriteBool(false) || !writer.WriteVarUInt32(static_cast<uint32_t>(length)) ||
      !writer.WriteBytes(bytes, length))
    return false;
  if (Entry* seen = m_catalogue.get(hash)) {
    ++seen->count;
  } else if (length < m_newStringMaxLen) {
    // A failed allocation costs only the catalogue entry; the literal is already in the packet.
    char* copy =
        static_cast<char*>(ZORMallocWithTracking(length + 1, kStringEntryTag, __FILE__, __LINE__));
    if (copy) {
      std::memcpy(copy, bytes, length);
      copy[length] = 0;
      Entry* entry = m_catalogue.add(hash);
      entry->count = 1;
      entry->text = copy;
    }
  }
  return true;
}

bool VellNetStrings::Unpack(const char** text, uint32_t* length, BitPacker& reader) {
  bool isRow = false;
  if (!reader.ReadBool(&isRow)) return false;
  uint32_t value = 0;
  if (!reader.ReadVarUInt32(&value)) return false;
  if (isRow) {
    // The index comes from the peer and Row does not check it, so only 0 to 194 may pass.
    if (value >= kRowCount) {
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "string index out of range [%d]",
                          static_cast<int32_t>(value));
      return false;
    }
    const std::string_view row = Row(value);
    *text = row.data();
    *length = static_cast<uint32_t>(row.size());
    return true;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>("");
  if (!reader.ReadBytesInPlace(value, &bytes)) return false;
  *text = reinterpret_cast<const char*>(bytes);
  *length = value;
  return reader.IsValid();
}
