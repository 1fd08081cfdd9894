// Fuzz target of the transport's frame reader (libFuzzer entry): the input is a byte stream
// as it arrives from a peer, split into frames until one is bad or incomplete.
#include <cstddef>
#include <cstdint>

#include "TioFrame.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (;;) {
    tio::Frame frame;
    const char* error = nullptr;
    const tio::FrameStatus status = tio::NextFrame(data + at, size - at, &frame, &error);
    if (status != tio::FrameStatus::kFrame) {
      Check(status == tio::FrameStatus::kNeedMore || error != nullptr);
      return 0;
    }
    Check(frame.size >= tio::kPrefixSize && frame.size <= size - at);
    Check(frame.headerLength + frame.payloadLength + tio::kPrefixSize == frame.size);
    // Touch every byte, so a frame reaching past the input shows.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < frame.headerLength; ++i) sum += frame.header[i];
    for (uint32_t i = 0; i < frame.payloadLength; ++i) sum += frame.payload[i];
    (void)sum;
    at += frame.size;
  }
}
