// The routing header's wire order.
#include "net/VellNetHeader.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "net/BitPacker.h"

bool VellNetHeader::Read(BitPacker& reader) {
  // A field that begins at the end reads as 0 and leaves the header valid; one that ends
  // part-way (even between its class and its value) makes the header invalid.
  auto field = [&reader](auto read) { return reader.BitsLeft() == 0 || read(); };
  const bool whole = field([&] { return reader.ReadVarInt64(&sourceId); }) &&
                     field([&] { return reader.ReadVarInt64(&addressType); }) &&
                     field([&] { return reader.ReadVarInt64(&destinationId); }) &&
                     field([&] { return reader.ReadVarInt32(&key); }) &&
                     field([&] { return reader.ReadVarUInt32(&forkCount); }) &&
                     field([&] { return reader.ReadVarUInt32(&reserved); }) &&
                     field([&] { return reader.ReadVarUInt32(&latency); }) &&
                     field([&] { return reader.ReadBool(&immediate); }) &&
                     field([&] { return reader.ReadVarUInt64(&pingStamp); });
  return whole && reader.IsValid();
}

bool VellNetHeader::Read(const void* bytes, size_t length, uint64_t* bitsRead) {
  // Read in place every field of a short header would take the bit coder's slow path near the
  // end of its bytes. A zero-padded copy lets each take the fast one: the padding reads as the
  // 0 a field past the end reads as, and a field that begins before the end and runs past it
  // is refused here as it is in place.
  constexpr size_t kFieldBytes = 64;  // the fields take 52 bytes at most
  uint8_t padded[kFieldBytes + 16] = {};
  if (length) std::memcpy(padded, bytes, std::min(length, kFieldBytes));
  BitPacker reader(padded, sizeof padded);
  constexpr uint64_t kPaddedBits = sizeof padded * 8;
  const uint64_t end = static_cast<uint64_t>(length) * 8;
  uint64_t at = 0;
  auto field = [&](bool read) {
    const uint64_t start = at;
    at = kPaddedBits - reader.BitsLeft();
    return read && (start >= end || at <= end);
  };
  const bool whole = field(reader.ReadVarInt64(&sourceId)) &&
                     field(reader.ReadVarInt64(&addressType)) &&
                     field(reader.ReadVarInt64(&destinationId)) &&
                     field(reader.ReadVarInt32(&key)) && field(reader.ReadVarUInt32(&forkCount)) &&
                     field(reader.ReadVarUInt32(&reserved)) &&
                     field(reader.ReadVarUInt32(&latency)) && field(reader.ReadBool(&immediate)) &&
                     field(reader.ReadVarUInt64(&pingStamp));
  *bitsRead = std::min(at, end);
  return whole;
}

bool VellNetHeader::Write(BitPackerManaged& writer) const {
  return writer.WriteVarInt64(sourceId) && writer.WriteVarInt64(addressType) &&
         writer.WriteVarInt64(destinationId) && writer.WriteVarInt32(key) &&
         writer.WriteVarUInt32(forkCount) && writer.WriteVarUInt32(reserved) &&
         writer.WriteVarUInt32(latency) && writer.WriteBool(immediate) &&
         writer.WriteVarUInt64(pingStamp);
}

size_t VellNetHeader::Pack(const uint64_t* forks, void* buffer, size_t capacity) const {
  BitPackerManaged writer(buffer, capacity);
  if (!Write(writer)) return 0;
  for (uint32_t i = 0; i < forkCount; ++i)
    if (!writer.WriteVarUInt64(forks[i])) return 0;
  std::span<const uint8_t> bytes;
  return writer.Finish(&bytes) ? bytes.size() : 0;
}
