// Fuzz target of the routing header reader (libFuzzer entry): the input is a header as a peer
// sends it, followed by the fork targets it announces. A header that reads must write back to
// the same fields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/BitPacker.h"
#include "net/VellNetHeader.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BitPacker reader(data, size);
  VellNetHeader header;
  if (!header.Read(reader)) return 0;
  std::vector<uint64_t> forks;
  // As the proxy does: targets until the count or the first that does not read.
  for (uint32_t i = 0; i < header.forkCount && i < VellNetHeader::kMaxForks; ++i) {
    uint64_t target = 0;
    if (!reader.ReadVarUInt64(&target)) break;
    forks.push_back(target);
  }
  header.forkCount = static_cast<uint32_t>(forks.size());
  uint8_t buffer[VellNetHeader::kForkBufferSize];
  const size_t length = header.Pack(forks.data(), buffer, sizeof buffer);
  Check(length > 0);
  BitPacker again(buffer, length);
  VellNetHeader copy;
  Check(copy.Read(again));
  Check(copy.sourceId == header.sourceId && copy.addressType == header.addressType &&
        copy.destinationId == header.destinationId && copy.key == header.key &&
        copy.forkCount == header.forkCount && copy.reserved == header.reserved &&
        copy.latency == header.latency && copy.immediate == header.immediate &&
        copy.pingStamp == header.pingStamp);
  return 0;
}
