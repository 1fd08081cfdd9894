// The bit coder: the integer codes' lengths at their class edges, round trips, the end rules of
// borrowed and owned buffers, byte runs, and packet keys.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/BitPacker.h"
#include "net/VellNetKey.h"

namespace {

// The tests write values through BitPackerManaged, take the finished bytes and read them back
// through BitPacker. Write and Read turn a Code into the matching packer call, so tables of Value
// can drive mixed streams; Finished ends a stream and copies its bytes out, and BitsOf measures
// one code's length. Reads must follow the order and codes of the writes, since the tests pass the
// code in again on reading. Other tests fix exact bytes, the point at which a reader or writer
// turns invalid, and the agreement of the paired and slack-using reads with the plain ones.
enum class Code { Bool, U32, I32, U64, I64, Raw64 };

// One signed 64-bit field serves the signed and unsigned codes: {U64, -1} stands for 64 set bits,
// and {U32, 0xFFFFFFFF} stays positive until Write narrows it.
struct Value {
  Code code;
  int64_t value;  // unsigned codes take its bits
};

// Passes on the packer's own result, so a caller sees a write that did not fit. The false after
// the switch is reached only by a value outside the enumerators.
bool Write(BitPackerManaged& w, const Value& v) {
  switch (v.code) {
    case Code::Bool:
      return w.WriteBool(v.value != 0);
    case Code::U32:
      return w.WriteVarUInt32(static_cast<uint32_t>(v.value));
    case Code::I32:
      return w.WriteVarInt32(static_cast<int32_t>(v.value));
    case Code::U64:
      return w.WriteVarUInt64(static_cast<uint64_t>(v.value));
    case Code::I64:
      return w.WriteVarInt64(v.value);
    case Code::Raw64:
      return w.WriteRaw64(static_cast<uint64_t>(v.value));
  }
  return false;
}

// Widening to int64_t sign-extends the signed types and zero-extends uint32_t, which matches how
// Value holds them. The output is assigned even when the read fails: it then gets the zero that
// value started with, as the reader leaves its destination alone.
template <class T>
bool ReadInto(BitPacker& r, bool (BitPacker::*read)(T*), int64_t* out) {
  T value{};
  const bool ok = (r.*read)(&value);
  *out = static_cast<int64_t>(value);
  return ok;
}

bool Read(BitPacker& r, Code code, int64_t* out) {
  switch (code) {
    case Code::Bool:
      return ReadInto(r, &BitPacker::ReadBool, out);
    case Code::U32:
      return ReadInto(r, &BitPacker::ReadVarUInt32, out);
    case Code::I32:
      return ReadInto(r, &BitPacker::ReadVarInt32, out);
    case Code::U64:
      return ReadInto(r, &BitPacker::ReadVarUInt64, out);
    case Code::I64:
      return ReadInto(r, &BitPacker::ReadVarInt64, out);
    case Code::Raw64:
      return ReadInto(r, &BitPacker::ReadRaw64, out);
  }
  return false;
}

// The span is copied into a vector, so the result can outlive the packer and be compared after the
// packer is reset or written again.
std::vector<uint8_t> Finished(BitPackerManaged& w) {
  std::span<const uint8_t> bytes;
  EXPECT_TRUE(w.Finish(&bytes));
  return {bytes.begin(), bytes.end()};
}

// Bits a value's code takes: the code, then a marker bit; Finish clears everything after it.
int BitsOf(const Value& v) {
  // The marker is needed because the size of the result counts whole bytes only. A U32 of 0 writes
  // three zero bits and then the marker at bit 3, giving the byte 0x08; its bit width is 4, and
  // taking off the marker leaves 3.
  BitPackerManaged w;
  EXPECT_TRUE(Write(w, v));
  EXPECT_TRUE(w.WriteBool(true));
  const std::vector<uint8_t> bytes = Finished(w);
  return static_cast<int>((bytes.size() - 1) * 8) + std::bit_width(bytes.back()) - 1;
}

// The limits are widened to int64_t so that they fit a Value without a cast; the 32-bit ones are
// narrowed again where an int32_t is needed.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

TEST(BitPacker, IntegerCodesTakeTheirClassesBits) {
  struct Case {
    Value value;
    int bits;
  };
  // An unsigned code is 3 class bits and then a payload of the class's width; a signed one has one
  // more bit and codes the magnitude. For U32, 15 fits 4 bits and 16 moves up to 8. Past 24 bits
  // the next width is 32, so 1 << 24, which needs 25, takes 35 in all. For U64 the widths shown go
  // 5, 10, 30 and then straight to 64.
  const Case cases[] = {
      {{Code::U32, 0}, 3},
      {{Code::I32, 0}, 4},
      {{Code::U64, 0}, 3},
      {{Code::I64, 0}, 4},
      {{Code::U32, 15}, 3 + 4},
      {{Code::U32, 16}, 3 + 8},
      {{Code::U32, (1 << 24) - 1}, 3 + 24},
      {{Code::U32, 1 << 24}, 3 + 32},
      {{Code::U32, 0xFFFFFFFF}, 3 + 32},
      {{Code::I32, -1}, 4 + 4},
      {{Code::I32, -(1 << 24)}, 4 + 32},
      {{Code::I32, kI32Min}, 4 + 32},
      {{Code::I32, kI32Max}, 4 + 32},
      {{Code::U64, 31}, 3 + 5},
      {{Code::U64, 32}, 3 + 10},
      {{Code::U64, (int64_t{1} << 30) - 1}, 3 + 30},
      {{Code::U64, int64_t{1} << 30}, 3 + 64},
      {{Code::U64, -1}, 3 + 64},
      {{Code::I64, -((int64_t{1} << 30) - 1)}, 4 + 30},
      {{Code::I64, kI64Min}, 4 + 64},
      {{Code::I64, kI64Max}, 4 + 64},
      {{Code::Bool, 1}, 1},
      {{Code::Raw64, 0}, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitsOf(c.value), c.bits)
        << "code " << static_cast<int>(c.value.code) << " value " << c.value.value;
  }
}

TEST(BitPacker, EveryCodeRoundTripsAtAnyBitOffset) {
  const Value values[] = {
      {Code::Bool, 1},
      {Code::U32, 0},
      {Code::U32, 0xFFFFFFFF},
      {Code::U32, 1 << 24},
      {Code::I32, kI32Min},
      {Code::I32, kI32Max},
      {Code::I32, -5},
      {Code::U64, -1},
      {Code::U64, (1 << 30) - 1},
      {Code::I64, kI64Min},
      {Code::I64, kI64Max},
      {Code::I64, -(int64_t{1} << 30)},
      {Code::Raw64, kI64Min},
      {Code::Raw64, 0x0123456789ABCDEF},
  };
  // The fixed seed gives the same stream on each run, so a failure can be repeated. The codes'
  // differing lengths make the values start at shifting bit offsets.
  std::mt19937_64 random(17);
  std::vector<Value> stream;
  for (int i = 0; i < 5000; ++i) stream.push_back(values[random() % std::size(values)]);
  BitPackerManaged w;
  for (const Value& v : stream) ASSERT_TRUE(Write(w, v));
  const std::vector<uint8_t> bytes = Finished(w);
  ASSERT_GT(bytes.size(), 512u) << "the owned buffer has grown";
  BitPacker r(bytes.data(), bytes.size());
  for (const Value& v : stream) {
    int64_t out = 0;
    ASSERT_TRUE(Read(r, v.code, &out));
    // A U32 comes back zero-extended, so the expected value is taken through uint32_t as well. The
    // other codes compare as signed 64-bit values: a U64 of all ones is -1 on both sides.
    EXPECT_EQ(out, v.code == Code::U32 ? static_cast<uint32_t>(v.value) : v.value);
  }
  EXPECT_TRUE(r.IsValid());
}

TEST(BitPacker, GoldenPayloadOfASimClockMessage) {
  // Simulation time 0, dilation 1.0, wall time 0.
  BitPackerManaged w;
  // The first zero takes 4 bits, so the double starts at bit 4. The set bits of 1.0 are 52 to 61,
  // which land on stream bits 56 to 65: all of byte 7 and the low two bits of byte 8. The last
  // zero fills bits 68 to 71, making exactly 9 bytes.
  ASSERT_TRUE(w.WriteVarInt64(0));
  ASSERT_TRUE(w.WriteRaw64(std::bit_cast<uint64_t>(1.0)));
  ASSERT_TRUE(w.WriteVarInt64(0));
  EXPECT_EQ(Finished(w), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0xFF, 0x03}));
}

TEST(BitPacker, FinishClearsTheUnusedHighBitsOfTheLastByte) {
  // The buffer starts as ones so that leftover bits would show: after three bits are written, the
  // upper five of the byte must be zero, and the other three bytes are not part of the result.
  std::vector<uint8_t> buffer(4, 0xFF);
  BitPackerManaged w(buffer.data(), buffer.size());
  const uint8_t bits = 0b101;
  ASSERT_TRUE(w.WriteBits(&bits, 3));
  EXPECT_EQ(Finished(w), std::vector<uint8_t>{0x05});
}

TEST(BitPacker, AWriteThatDoesNotFitABorrowedBufferLeavesItInvalid) {
  std::vector<uint8_t> buffer(2);
  BitPackerManaged w(buffer.data(), buffer.size());
  const uint16_t ten = 0x3FF;
  ASSERT_TRUE(w.WriteBits(&ten, 10));
  // 1 << 20 needs 21 bits, so it takes the 24-bit class and 27 bits with its prefix. A borrowed
  // buffer cannot grow, so the write fails, and the failure lasts: later writes and Finish fail
  // too, even the single bit that would have fitted.
  EXPECT_FALSE(w.WriteVarUInt32(1 << 20)) << "needs 27 bits, 6 are left";
  EXPECT_FALSE(w.IsValid());
  EXPECT_FALSE(w.WriteBool(true)) << "stays invalid";
  std::span<const uint8_t> bytes;
  EXPECT_FALSE(w.Finish(&bytes));
  EXPECT_TRUE(bytes.empty());
}

TEST(BitPacker, ABorrowedBufferFilledExactlyStaysValid) {
  std::vector<uint8_t> buffer(2);
  BitPackerManaged w(buffer.data(), buffer.size());
  const uint16_t all = 0xABCD;
  // Filling the last bit is no error; only the next write makes the packer invalid. The low byte
  // comes first in the stream, hence 0xCD before 0xAB.
  ASSERT_TRUE(w.WriteBits(&all, 16));
  EXPECT_TRUE(w.IsValid());
  EXPECT_EQ(Finished(w), (std::vector<uint8_t>{0xCD, 0xAB}));
  EXPECT_FALSE(w.WriteBool(false));
  EXPECT_FALSE(w.IsValid());
}

TEST(BitPacker, AnEmptyBorrowedBufferTakesNothing) {
  // A null pointer with size 0 is a borrowed buffer without room, not a request for an owned one.
  // The two sides differ at the end: a write there makes the writer invalid, while a read there
  // fails and leaves the reader valid.
  BitPackerManaged w(nullptr, 0);
  EXPECT_TRUE(w.IsValid());
  EXPECT_FALSE(w.WriteBool(true));
  EXPECT_FALSE(w.IsValid());
  BitPacker r(nullptr, 0);
  bool b = true;
  EXPECT_FALSE(r.ReadBool(&b));
  EXPECT_TRUE(b) << "the destination keeps its value";
  EXPECT_TRUE(r.IsValid());
}

TEST(BitPacker, AReadPastTheEndFailsAndLeavesItsDestinationAlone) {
  // A read that begins at the end leaves the reader valid; one that runs out part-way does not.
  struct Case {
    uint32_t first, second;
    bool validAfter;
  };
  // With 8 bits taken from the single byte, the second read begins at the end, whatever its
  // length, and the reader stays valid. After 5 bits, 3 are left for a read of 4, and from the
  // start 8 are left for a read of 9; both run out part-way.
  const Case cases[] = {{8, 1, true}, {8, 64, true}, {5, 4, false}, {0, 9, false}};
  for (const Case& c : cases) {
    const uint8_t byte = 0x5A;
    BitPacker r(&byte, 1);
    uint64_t first = 0;
    ASSERT_TRUE(r.ReadBits(&first, c.first));
    // A nonzero start value shows that a failed read writes nothing, not even the bits it could
    // still have had.
    uint64_t second = 0x70;
    EXPECT_FALSE(r.ReadBits(&second, c.second)) << c.first << "+" << c.second;
    EXPECT_EQ(second, 0x70u);
    EXPECT_EQ(r.IsValid(), c.validAfter) << c.first << "+" << c.second;
    bool b = false;
    const uint8_t* run = nullptr;
    EXPECT_FALSE(r.ReadBool(&b));
    EXPECT_EQ(r.ReadBytesInPlace(0, &run), c.validAfter) << "a run of nothing, while valid";
  }
  // So a code that would begin where the bytes end reads as the zero its caller gave.
  const uint8_t byte = 0x5A;
  BitPacker r(&byte, 1);
  uint8_t all = 0;
  ASSERT_TRUE(r.ReadBits(&all, 8));
  uint64_t stamp = 0;
  EXPECT_FALSE(r.ReadVarUInt64(&stamp));
  EXPECT_EQ(stamp, 0u);
  EXPECT_TRUE(r.IsValid());
}

TEST(BitPacker, ACodeCutShortFailsTheRead) {
  BitPackerManaged w;
  // The code takes 4 + 64 = 68 bits and so 9 bytes. Without the last byte 64 bits remain: the
  // prefix can be read, but only 60 of the 64 payload bits are there, so the read ends part-way
  // and the reader turns invalid.
  ASSERT_TRUE(w.WriteVarInt64(kI64Min));
  std::vector<uint8_t> bytes = Finished(w);
  bytes.pop_back();
  BitPacker r(bytes.data(), bytes.size());
  int64_t value = 7;
  EXPECT_FALSE(r.ReadVarInt64(&value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(r.IsValid());
}

TEST(BitPacker, ByteRunsAlignAndStayInsideTheBuffer) {
  BitPackerManaged w;
  ASSERT_TRUE(w.WriteBool(true));
  ASSERT_TRUE(w.WriteBytes("ab", 2));
  ASSERT_TRUE(w.WriteVarUInt32(0xFFFFFF));  // a length the payload does not hold
  ASSERT_TRUE(w.WriteBytes("xyz", 3));
  const std::vector<uint8_t> bytes = Finished(w);
  // The bool and its padding fill 1 byte and the text 2. The length takes 3 + 24 = 27 bits, padded
  // to 4 bytes before the last 3 bytes of text.
  ASSERT_EQ(bytes.size(), 1 + 2 + 4 + 3u);
  EXPECT_EQ(bytes[0], 0x01) << "zero bits up to the byte boundary";

  BitPacker r(bytes.data(), bytes.size());
  bool b = false;
  const uint8_t* run = nullptr;
  ASSERT_TRUE(r.ReadBool(&b));
  ASSERT_TRUE(r.ReadBytesInPlace(2, &run));
  EXPECT_EQ(run, bytes.data() + 1) << "in place, not copied";
  uint32_t length = 0;
  ASSERT_TRUE(r.ReadVarUInt32(&length));
  run = nullptr;
  // The length read from the stream, 16777215, is checked against the bytes that are left. The
  // failed run leaves the pointer null and the reader invalid, so nothing after it can be read by
  // mistake.
  EXPECT_FALSE(r.ReadBytesInPlace(length, &run));
  EXPECT_EQ(run, nullptr);
  EXPECT_FALSE(r.IsValid());
}

TEST(BitPacker, AnEmptyByteRunAtTheEndIsComplete) {
  BitPackerManaged w;
  ASSERT_TRUE(w.WriteBytes("z", 1));
  // A run of length 0 accepts a null source and adds no bytes. On reading, it succeeds at the very
  // end, where a one-bit read would fail.
  ASSERT_TRUE(w.WriteBytes(nullptr, 0));
  const std::vector<uint8_t> bytes = Finished(w);
  BitPacker r(bytes.data(), bytes.size());
  const uint8_t* run = nullptr;
  ASSERT_TRUE(r.ReadBytesInPlace(1, &run));
  EXPECT_TRUE(r.ReadBytesInPlace(0, &run));
  EXPECT_TRUE(r.IsValid());
}

TEST(BitPacker, LongBitRunsRoundTripAndKeepTheDestinationsHighBits) {
  uint8_t data[13];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0x11 * (i + 1));
  BitPackerManaged w;
  // The single bit in front shifts the run off the byte boundary, so its bytes straddle those of
  // the stream.
  ASSERT_TRUE(w.WriteBool(true));
  ASSERT_TRUE(w.WriteBits(data, 100));
  const std::vector<uint8_t> bytes = Finished(w);
  ASSERT_EQ(bytes.size(), 13u);  // 101 bits
  BitPacker r(bytes.data(), bytes.size());
  bool b = false;
  ASSERT_TRUE(r.ReadBool(&b));
  uint8_t out[13];
  std::fill(std::begin(out), std::end(out), 0xF0);
  ASSERT_TRUE(r.ReadBits(out, 100));
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], data[i]) << i;
  // 100 bits are 12 whole bytes and 4 bits. Only the low half of the last byte is replaced:
  // data[12] is 0xDD, so 0xF0 becomes 0xFD.
  EXPECT_EQ(out[12], 0xF0 | (data[12] & 0x0F));
}

TEST(BitPacker, ATypeAndValueWrittenTogetherMatchTheirSeparateCodes) {
  const std::pair<uint32_t, int32_t> cases[] = {{0, 0},
                                                {2, 1},
                                                {2, -1},
                                                {0xFFFFFFFF, static_cast<int32_t>(kI32Min)},
                                                {0xFFFFFFFF, static_cast<int32_t>(kI32Max)},
                                                {15, -559038737},
                                                {1 << 24, 40}};
  for (const auto& [first, second] : cases) {
    // Leads of 0 to 7 bits cover the offsets within a byte. The longest pair takes 35 + 36 = 71
    // bits, so even without a lead it does not fit one 64-bit word.
    for (uint32_t lead = 0; lead < 8; ++lead) {
      BitPackerManaged together, apart;
      for (uint32_t i = 0; i < lead; ++i)
        ASSERT_TRUE(together.WriteBool(true) && apart.WriteBool(true));
      ASSERT_TRUE(together.WriteVarUInt32ThenInt32(first, second));
      ASSERT_TRUE(apart.WriteVarUInt32(first) && apart.WriteVarInt32(second));
      EXPECT_EQ(Finished(together), Finished(apart)) << first << " " << second << " at " << lead;
    }
  }
}

TEST(BitPacker, ATypeAndValueReadTogetherMatchTheirSeparateReadsAtAnyCut) {
  // The second code is read only after the paired first one; what follows (a marker run of
  // ones) shows a read that takes bits it should not.
  constexpr uint32_t kPaired = 2;
  const std::pair<uint32_t, int32_t> cases[] = {
      {kPaired, 0},
      {kPaired, 15},
      {kPaired, -16},
      {kPaired, 1 << 24},
      {kPaired, static_cast<int32_t>(kI32Min)},
      {kPaired, static_cast<int32_t>(kI32Max)},
      {0, 7},
      {15, -1},
      {0xFFFFFFFF, 3},
  };
  for (const auto& [first, second] : cases) {
    for (uint32_t lead = 0; lead < 8; ++lead) {
      BitPackerManaged w;
      for (uint32_t i = 0; i < lead; ++i) ASSERT_TRUE(w.WriteBool(false));
      ASSERT_TRUE(w.WriteVarUInt32(first));
      if (first == kPaired) {
        ASSERT_TRUE(w.WriteVarInt32(second));
      }
      ASSERT_TRUE(w.WriteVarUInt32(0xFFFFFFFF));
      const std::vector<uint8_t> bytes = Finished(w);
      // Cutting at each byte length puts the end before, inside and after both codes, and the
      // paired read must fail at the same places as the two single reads.
      for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        std::vector<uint8_t> padded(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
        padded.resize(cut + BitPacker::kReadSlack, 0xFF);
        // The third constructor argument tells how many bytes may be touched, while cut remains
        // the logical end. With readable equal to cut there is no slack; with the padded size the
        // reader may load beyond the end but must not use those bits.
        for (const size_t readable : {cut, padded.size()}) {
          BitPacker together(padded.data(), cut, readable);
          BitPacker apart(padded.data(), cut, readable);
          bool bit = false;
          bool leadRead = true;
          for (uint32_t i = 0; i < lead; ++i)
            leadRead = leadRead && together.ReadBool(&bit) && apart.ReadBool(&bit);
          if (!leadRead) continue;  // cut inside the lead bits
          uint32_t firstTogether = 0x70, firstApart = 0x70;
          int32_t secondTogether = 0x70, secondApart = 0x70;
          const bool readTogether =
              together.ReadVarUInt32ThenInt32(&firstTogether, kPaired, &secondTogether);
          // This is the contract of the paired read: the second code is consumed only if the first
          // equals kPaired. For a first of 0 the read succeeds with the second still at 0x70, and
          // the bits that follow stay unread.
          const bool readApart = apart.ReadVarUInt32(&firstApart) &&
                                 (firstApart != kPaired || apart.ReadVarInt32(&secondApart));
          const std::string where = std::to_string(first) + " " + std::to_string(second) +
                                    " lead " + std::to_string(lead) + " cut " +
                                    std::to_string(cut) + " of " + std::to_string(readable);
          EXPECT_EQ(readTogether, readApart) << where;
          EXPECT_EQ(firstTogether, firstApart) << where;
          EXPECT_EQ(secondTogether, secondApart) << where;
          EXPECT_EQ(together.IsValid(), apart.IsValid()) << where;
          // Equal BitsLeft shows that both readers stopped at the same bit, also after a failure,
          // so they can be exchanged in the middle of a stream.
          EXPECT_EQ(together.BitsLeft(), apart.BitsLeft()) << where;
          if (cut == bytes.size()) {
            EXPECT_TRUE(readTogether) << where;
            EXPECT_EQ(firstTogether, first) << where;
            if (first == kPaired) {
              EXPECT_EQ(secondTogether, second) << where;
            }
          }
        }
      }
    }
  }
}

TEST(BitPacker, SlackBehindTheBytesChangesNoReadAtAnyCut) {
  // Every cut of a mixed stream reads the same with and without slack (filled with ones, so a
  // bit taken from it would show): the same values, failures and validity.
  const Value values[] = {{Code::Bool, 1}, {Code::U32, 0xFFFFFFFF}, {Code::I32, -5},
                          {Code::U64, -1}, {Code::I64, kI64Min},    {Code::Raw64, 0x0F0F},
                          {Code::U32, 0},  {Code::I64, 3},          {Code::Bool, 0}};
  BitPackerManaged w;
  for (const Value& v : values) ASSERT_TRUE(Write(w, v));
  const std::vector<uint8_t> bytes = Finished(w);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
    std::vector<uint8_t> padded(exact);
    padded.resize(cut + BitPacker::kReadSlack, 0xFF);
    BitPacker plain(exact.data(), cut);
    BitPacker slack(padded.data(), cut, padded.size());
    // The loop goes on after the first failed read on purpose: the two readers must also agree on
    // what later reads do once the data has run out.
    for (const Value& v : values) {
      int64_t a = 0x70, b = 0x70;
      const bool readA = Read(plain, v.code, &a);
      EXPECT_EQ(Read(slack, v.code, &b), readA) << "cut " << cut;
      EXPECT_EQ(b, a) << "cut " << cut;
      EXPECT_EQ(slack.IsValid(), plain.IsValid()) << "cut " << cut;
      EXPECT_EQ(slack.BitsLeft(), plain.BitsLeft()) << "cut " << cut;
    }
  }
}

TEST(BitPacker, ResetStartsOverAndCanTakeAFreshBuffer) {
  BitPackerManaged w;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.WriteRaw64(static_cast<uint64_t>(i)));
  w.Reset();
  ASSERT_TRUE(w.WriteVarUInt32(5));
  // The class 1 sits in the low three bits and the value 5 above it, so the byte is 0x29. One byte
  // after 8000 shows that Reset went back to the start and that no old bits remain.
  EXPECT_EQ(Finished(w), std::vector<uint8_t>{0x01 | 5 << 3});
  w.Reset(true);
  ASSERT_TRUE(w.WriteVarUInt32(0));
  EXPECT_EQ(Finished(w), std::vector<uint8_t>{0x00});

  std::vector<uint8_t> buffer(1);
  BitPackerManaged borrowed(buffer.data(), buffer.size());
  ASSERT_TRUE(borrowed.WriteBits(buffer.data(), 8));
  EXPECT_FALSE(borrowed.WriteBool(true));
  // Reset also clears the invalid state of a borrowed buffer, and its one byte can be written
  // again.
  borrowed.Reset(true);
  EXPECT_TRUE(borrowed.IsValid());
  EXPECT_TRUE(borrowed.WriteBool(true));
}

TEST(VellNetKey, KeysAreFnv1aOverSignedBytesWithTheTerminatingZero) {
  struct Case {
    const char* name;
    uint32_t key;
  };
  // For "a", FNV-1a gives 0xE40C292C; mixing in the terminating zero multiplies by the prime once
  // more and gives 0x2B24D044. Sign extension makes the byte 0xC3 enter as 0xFFFFFFC3, so hashing
  // unsigned bytes would change such keys. A null name gives 0.
  const Case cases[] = {
      {"SimClock::SycInit", 0x7F113E57},
      {"SimClock::SycUpdate", 0x28E2F776},
      {"SimClock::SycDetach", 0xE3129DD4},
      {"a", 0x2B24D044},
      {"\xC3\xA9", 0xBF32E7D3},  // bytes above 127 mix in sign-extended
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(VellNetKeyFromName(c.name)), c.key)
        << (c.name ? c.name : "(null)");
  }
}

}  // namespace
