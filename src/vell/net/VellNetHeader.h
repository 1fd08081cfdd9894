// The routing header every packet of the routing layer carries beside its payload, and the
// record handed to packet callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZorExport.h"

class BitPacker;
class BitPackerManaged;

struct ZOR_API VellNetHeader {
  // Buffers headers are written into: one header, and one with the most fork targets.
  static constexpr size_t kBufferSize = 86;
  static constexpr uint32_t kMaxForks = 1024;
  static constexpr size_t kForkBufferSize = 10306;
  // The ping stamp's mark of the first ping a sender puts on a transport.
  static constexpr uint64_t kFirstPingBit = uint64_t{1} << 63;

  int64_t sourceId = 0;
  int64_t addressType = 0;
  int64_t destinationId = 0;
  int32_t key = 0;
  uint32_t forkCount = 0;
  uint32_t reserved = 0;
  uint32_t latency = 0;
  bool immediate = false;
  uint64_t pingStamp = 0;

  // The fields in wire order; the reader's validity afterwards. Fields past the end of the
  // bytes read as 0, as a header that stops short at a field boundary is still valid.
  bool Read(BitPacker& reader);
  // The same from the header's bytes, as the receive path has them; `bitsRead` is where the
  // fields end (the fork targets begin).
  bool Read(const void* bytes, size_t length, uint64_t* bitsRead);
  // The fields in wire order (fork targets follow, written by the caller).
  bool Write(BitPackerManaged& writer) const;
  // The whole header with `forks` (forkCount of them) into a borrowed buffer; the bytes used,
  // or 0 when it does not fit.
  size_t Pack(const uint64_t* forks, void* buffer, size_t capacity) const;
};

// What a packet callback of the info form learns about the packet.
struct PacketInfo {
  int64_t sourceId;
  int32_t latency;
  int32_t key;
  int64_t transportId;
};
