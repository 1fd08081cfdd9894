// The transport's framing: u32 LE length of the rest, u16 LE header length, header, payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tio {

constexpr size_t kPrefixSize = 6;
constexpr uint32_t kMaxFrameLength = 16u << 20;  // the length field's largest value
constexpr uint32_t kMaxHeaderLength = 0xFFFF;

struct Frame {
  const uint8_t* header;
  uint32_t headerLength;
  const uint8_t* payload;
  uint32_t payloadLength;
  size_t size;  // bytes the frame takes, prefix included
};

enum class FrameStatus { kNeedMore, kFrame, kBad };

// The frame at the start of `data`; kBad with `error` set for a length no frame may have.
FrameStatus NextFrame(const uint8_t* data, size_t length, Frame* frame, const char** error);

// The frame's size, or 0 when no frame can hold such a packet.
size_t FrameSize(size_t headerLength, size_t payloadLength);
// Writes the 6-byte prefix of a frame.
void WritePrefix(uint8_t* out, size_t headerLength, size_t payloadLength);

}  // namespace tio
