// The routing header's wire order.
#include "net/VellNetHeader.h"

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
