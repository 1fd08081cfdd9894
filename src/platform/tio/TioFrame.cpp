// Frame prefixes in and out.
#include "TioFrame.h"

namespace tio {

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Consumes nothing itself: after kNeedMore the caller appends bytes and asks again, after kFrame
// it steps over frame->size. A 3-byte header with a 5-byte payload gives rest 10 and size 14.
FrameStatus NextFrame(const uint8_t* data, size_t length, Frame* frame, const char** error) {
  if (length < 4) return FrameStatus::kNeedMore;
  const uint32_t rest = ReadU32(data);
  // Checked before the rest arrives: a bad length is never waited for.
  if (rest < 2 || rest > kMaxFrameLength) {
    *error = rest < 2 ? "frame length below 2" : "frame length above 16 MiB";
    return FrameStatus::kBad;
  }
  if (length < kPrefixSize) return FrameStatus::kNeedMore;
  const uint32_t headerLength = uint32_t{data[4]} | uint32_t{data[5]} << 8;
  // rest also counts the two header-length bytes; it is at least 2 by now, so the subtraction
  // cannot wrap.
  if (headerLength > rest - 2) {
    *error = "frame header longer than the frame";
    return FrameStatus::kBad;
  }
  if (length - 4 < rest) return FrameStatus::kNeedMore;
  // Both pointers lead into data, so the frame is good only while the caller's buffer stays put.
  frame->header = data + kPrefixSize;
  frame->headerLength = headerLength;
  frame->payload = frame->header + headerLength;
  frame->payloadLength = rest - 2 - headerLength;
  frame->size = size_t{rest} + 4;
  return FrameStatus::kFrame;
}

size_t FrameSize(size_t headerLength, size_t payloadLength) {
  // Bounding each part first keeps the sum from wrapping.
  if (headerLength > kMaxHeaderLength || payloadLength > kMaxFrameLength) return 0;
  const size_t rest = 2 + headerLength + payloadLength;
  return rest > kMaxFrameLength ? 0 : rest + 4;
}

// Checks nothing: sizes must have passed FrameSize, or the length fields are cut short.
void WritePrefix(uint8_t* out, size_t headerLength, size_t payloadLength) {
  const uint32_t rest = static_cast<uint32_t>(2 + headerLength + payloadLength);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(rest >> (8 * i));
  out[4] = static_cast<uint8_t>(headerLength);
  out[5] = static_cast<uint8_t>(headerLength >> 8);
}

}  // namespace tio
