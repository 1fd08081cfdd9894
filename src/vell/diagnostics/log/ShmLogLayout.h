// The byte layout shared with the external log server: header, channel table and records,
// all little-endian at fixed offsets. Reads of the server's fields are checked here, since
// the mapping is written by another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZorLogText.h"

namespace ShmLogLayout {

inline constexpr uint16_t kVersion = 7;
inline constexpr uint32_t kVersionWord = 0x00070000;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kEntrySize = 96;
inline constexpr int32_t kMaxChannels = 1000;
inline constexpr size_t kTableOffset = kHeaderSize;
inline constexpr size_t kRecordsOffset = kTableOffset + kEntrySize * kMaxChannels;  // 96,024
inline constexpr size_t kRecordSize = 592;
inline constexpr size_t kMappingExtra = 96'031;  // the size the server adds to the records
inline constexpr size_t kMaxBaseName = 28;
inline constexpr size_t kMaxNameInTable = 32;
inline constexpr size_t kMaxNameHashed = 31;

// Header fields.
inline constexpr size_t kVersionOffset = 2;
inline constexpr size_t kCapacityOffset = 4;
inline constexpr size_t kPendingOffset = 8;
inline constexpr size_t kRegistrationsOffset = 16;
inline constexpr size_t kChannelCountOffset = 20;

// Channel entry fields.
inline constexpr size_t kEntryFacilityHash = 0;
inline constexpr size_t kEntryObjectHash = 8;
inline constexpr size_t kEntryFacility = 16;
inline constexpr size_t kEntryObject = 49;
inline constexpr size_t kEntryOff = 84;
inline constexpr size_t kEntryMuted = 88;

// Record fields.
inline constexpr size_t kRecordChannel = 0;
inline constexpr size_t kRecordSequence = 4;
inline constexpr size_t kRecordCounter = 8;
inline constexpr size_t kRecordKind = 16;
inline constexpr size_t kRecordSerial = 20;
inline constexpr size_t kRecordSeverity = 24;
inline constexpr size_t kRecordText = 28;
inline constexpr size_t kRecordTextSize = 255;  // at most 254 characters and the zero
inline constexpr size_t kRecordPid = 284;
inline constexpr int32_t kKindAnnouncement = 1;
inline constexpr int32_t kKindText = 2;

// Process description inside an announcement.
inline constexpr size_t kInfoComputer = 24;
inline constexpr size_t kInfoComputerSize = 31;
inline constexpr size_t kInfoExecutable = 55;
inline constexpr size_t kInfoPathSize = 260;
inline constexpr size_t kInfoPid = 316;
inline constexpr size_t kInfoModule = 320;
inline constexpr size_t kInfoLibrary = 324;
inline constexpr size_t kInfoAttachCounter = 584;

inline size_t MappingSize(int32_t capacity) {
  return static_cast<size_t>(capacity) * kRecordSize + kMappingExtra;
}

template <class T>
T Load(const uint8_t* base, size_t offset) {
  T value;
  memcpy(&value, base + offset, sizeof value);
  return value;
}

template <class T>
void Store(uint8_t* base, size_t offset, T value) {
  memcpy(base + offset, &value, sizeof value);
}

// Copies at most limit bytes (whole UTF-8 characters) and a terminating zero into a field of
// limit + 1 bytes.
inline void StoreText(uint8_t* base, size_t offset, const char* text, size_t limit) {
  const size_t length = text ? ZorLogText::Utf8CutLength(text, strnlen(text, limit + 1), limit) : 0;
  if (length) memcpy(base + offset, text, length);
  base[offset + length] = 0;
}

// The server's header as the client must trust it: the capacity fits the mapping, the counts
// fit the capacity and the table. False for anything else.
struct CheckedHeader {
  int32_t capacity = 0;
  int32_t pending = 0;
  int32_t channelCount = 0;
};

inline bool ReadHeader(const uint8_t* view, size_t size, CheckedHeader& header) {
  if (!view || size < kRecordsOffset) return false;
  header.capacity = Load<int32_t>(view, kCapacityOffset);
  header.pending = Load<int32_t>(view, kPendingOffset);
  header.channelCount = Load<int16_t>(view, kChannelCountOffset);
  if (header.capacity < 1 ||
      static_cast<size_t>(header.capacity) > (size - kRecordsOffset) / kRecordSize)
    return false;
  return header.pending >= 0 && header.pending <= header.capacity && header.channelCount >= 0 &&
         header.channelCount <= kMaxChannels;
}

inline uint8_t* Entry(uint8_t* view, int32_t index) {
  return view + kTableOffset + static_cast<size_t>(index) * kEntrySize;
}

inline uint8_t* Slot(uint8_t* view, int32_t index) {
  return view + kRecordsOffset + static_cast<size_t>(index) * kRecordSize;
}

}  // namespace ShmLogLayout
