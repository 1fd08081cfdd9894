// Fuzz target of the routing header reader (libFuzzer entry): the input is a header as a peer
// sends it, followed by the fork targets it announces. A header that reads must write back to
// the same fields, and the receive path's read from the bytes must agree with the read in place.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/BitPacker.h"
#include "net/VellNetHeader.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool SameFields(const VellNetHeader& a, const VellNetHeader& b) {
  return a.sourceId == b.sourceId && a.addressType == b.addressType &&
         a.destinationId == b.destinationId && a.key == b.key && a.forkCount == b.forkCount &&
         a.reserved == b.reserved && a.latency == b.latency && a.immediate == b.immediate &&
         a.pingStamp == b.pingStamp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BitPacker reader(data, size);
  VellNetHeader header;
  const bool valid = header.Read(reader);
  // The receive path reads from the bytes: the same answer, fields and end of the fields.
  VellNetHeader fromBytes;
  uint64_t bitsRead = 0;
  Check(fromBytes.Read(data, size, &bitsRead) == valid);
  if (!valid) return 0;
  Check(SameFields(fromBytes, header) && bitsRead == size * 8 - reader.BitsLeft());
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
  Check(SameFields(copy, header));
  return 0;
}
