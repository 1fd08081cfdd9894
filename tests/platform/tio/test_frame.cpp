// The frame reader over every length class and every cut of a frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TioFrame.h"

namespace {

// Checks that frames are sized, written and read by the same rules. A frame is a four-byte length,
// a two-byte header length, the header and the payload, with both numbers stored low byte first;
// the first length counts everything after itself. One test builds a frame and reads it back, one
// gives the reader hand-written bytes, and one tries the size calculation at its limits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(TioFrame, FormattedFrameReadsBackAtEveryCut) {
  const std::string header = "hd";
  const std::string payload = "payload!";
  std::vector<uint8_t> frame(tio::FrameSize(header.size(), payload.size()));
  ASSERT_EQ(frame.size(), 6 + header.size() + payload.size());
  tio::WritePrefix(frame.data(), header.size(), payload.size());
  std::memcpy(frame.data() + 6, header.data(), header.size());
  std::memcpy(frame.data() + 6 + header.size(), payload.data(), payload.size());
  EXPECT_EQ(frame[0], 12);  // the rest: 2 + 2 + 8
  EXPECT_EQ(frame[4], 2);
  // The cuts run from 0 to 15 of the 16 bytes, so some fall inside the prefix, where even the
  // lengths are incomplete.
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    tio::Frame f;
    const char* error = nullptr;
    EXPECT_EQ(tio::NextFrame(frame.data(), cut, &f, &error), tio::FrameStatus::kNeedMore) << cut;
  }
  tio::Frame f;
  const char* error = nullptr;
  ASSERT_EQ(tio::NextFrame(frame.data(), frame.size(), &f, &error), tio::FrameStatus::kFrame);
  // Neither part ends in a terminator, so each string is built from its reported length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.header), f.headerLength), header);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.payload), f.payloadLength), payload);
  // The size includes the four length bytes: 16 here, where the stored length is 12.
  EXPECT_EQ(f.size, frame.size());
}

TEST(TioFrame, LengthsNoFrameMayHaveAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    tio::FrameStatus status;
  };
  // The smallest length is 2, for the header length field alone. Bytes 0, 0, 0, 1 make 1 << 24,
  // exactly 16 MiB and still allowed. An impossible length is refused from its four bytes, without
  // waiting for more.
  const Case cases[] = {
      {"length 0", Bytes({0, 0, 0, 0}), tio::FrameStatus::kBad},
      {"length 1", Bytes({1, 0, 0, 0}), tio::FrameStatus::kBad},
      {"length 2, empty packet", Bytes({2, 0, 0, 0, 0, 0}), tio::FrameStatus::kFrame},
      {"16 MiB, waits for its bytes", Bytes({0, 0, 0, 1, 0, 0}), tio::FrameStatus::kNeedMore},
      {"16 MiB + 1", Bytes({1, 0, 0, 1}), tio::FrameStatus::kBad},
      {"u32 max", Bytes({255, 255, 255, 255}), tio::FrameStatus::kBad},
      {"header = length - 2", Bytes({3, 0, 0, 0, 1, 0, 7}), tio::FrameStatus::kFrame},
      {"header > length - 2", Bytes({3, 0, 0, 0, 2, 0, 7}), tio::FrameStatus::kBad},
  };
  for (const Case& c : cases) {
    tio::Frame f;
    const char* error = nullptr;
    EXPECT_EQ(tio::NextFrame(c.bytes.data(), c.bytes.size(), &f, &error), c.status) << c.what;
    if (c.status == tio::FrameStatus::kBad) {
      // A refusal must also carry a message.
      EXPECT_NE(error, nullptr) << c.what;
    }
  }
}

TEST(TioFrame, SizesBeyondTheFrameLimitHaveNoFrame) {
  // An empty frame still takes 6 bytes, so 0 is free to mean that no frame can hold these sizes.
  EXPECT_EQ(tio::FrameSize(0, 0), 6u);
  // The limit applies to the stored length, 2 + header + payload, so the largest whole frame is 4
  // bytes longer.
  EXPECT_EQ(tio::FrameSize(0, tio::kMaxFrameLength - 2), tio::kMaxFrameLength + 4);
  EXPECT_EQ(tio::FrameSize(0, tio::kMaxFrameLength - 1), 0u);
  // 0x10000 is one more than the two-byte header length can hold, so it is refused although the
  // total is far below the limit.
  EXPECT_EQ(tio::FrameSize(0x10000, 0), 0u);
}

}  // namespace
