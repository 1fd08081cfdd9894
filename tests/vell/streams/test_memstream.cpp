// The memory stream: growth, seeking both ways, provided buffers, locks and refused ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "IVellStream.h"
#include "stream_test_support.h"
#include "streams/MemStream.h"

namespace {

// Puts the memory stream through writes, seeks, resizes, buffer changes and locks, and checks the
// size, position and memory use that result. Memory use stands for the buffer the stream allocated
// itself, so it can exceed the size and is 0 for a caller's buffer. Writing or seeking past the
// end grows the stream, unless the buffer was provided or is locked. Held keeps the one reference
// for as long as the test runs.
struct Stream {
  Held<IVellMemStream> stream{CreateByName<IVellMemStream>("MemStream")};
  MemStream* operator->() const { return static_cast<MemStream*>(stream.p); }
  int32_t Usage() const { return operator->()->GetMemoryUsage(); }
};

TEST(MemStream, ANewStreamIsEmptyAndOffersItsInterfaces) {
  Stream s;
  ASSERT_NE(s.stream.p, nullptr);
  EXPECT_EQ(s->GetSize(), 0);
  EXPECT_EQ(s->GetPosition(), 0);
  for (const Ve::IID* iid : {&IVellMemStream::IID(), &IVellStream::IID(), &ICacheable::IID()}) {
    void* out = nullptr;
    ASSERT_TRUE(s.stream.p->QueryInterface(*iid, &out, VELLQI_SILENT)) << iid->GetName();
    // A successful query adds a reference, which is given back on each round.
    s.stream.p->Unlock();
  }
}

TEST(MemStream, GrowthAllocatesTheFirstWriteExactlyThenDoubles) {
  Stream s;
  EXPECT_EQ(s->Write("abc", 3), 3);
  EXPECT_EQ(s.Usage(), 3);
  EXPECT_EQ(s->Write("d", 1), 1);
  // Four bytes are needed and three are held, so the buffer doubles to 6.
  EXPECT_EQ(s.Usage(), 6);
  std::vector<char> big(100, 'x');
  EXPECT_EQ(s->Write(big.data(), 100), 100);
  EXPECT_EQ(s.Usage(), 104);  // twice 6 is less than the 104 needed
  EXPECT_EQ(s->GetSize(), 104);
}

TEST(MemStream, ReadAndSeekFollowTheTable) {
  Stream s;
  ASSERT_EQ(s->Write("0123456789", 10), 10);
  struct Step {
    int32_t offset, origin, result, position;
  };
  // Each step starts from the position the last one left: 4, then 10 - 0 = 10, 10 - 3 = 7, 7 - 2 =
  // 5. 5 - 6 is refused, and 10 + 1 = 11 makes the stream one byte longer.
  const Step steps[] = {
      {4, 0, 4, 4},    {0, 2, 10, 10}, {3, 2, 7, 7},
      {-2, 1, 5, 5},   {-6, 1, -1, 5},  // below 0: refused, nothing changed
      {-1, 2, 11, 11},                  // the end-relative form subtracts: past the end extends
  };
  for (const Step& step : steps) {
    EXPECT_EQ(s->Seek(step.offset, step.origin), step.result) << step.offset << "," << step.origin;
    EXPECT_EQ(s->GetPosition(), step.position);
  }
  EXPECT_EQ(s->GetSize(), 11);
  s->Seek(4, 0);
  char buffer[16];
  EXPECT_EQ(s->Read(buffer, -1), 7);
  // Seven bytes were read, 11 - 4, but only six were ever written; the seventh came from the seek
  // past the end and isn't compared.
  EXPECT_EQ(std::memcmp(buffer, "456789", 6), 0);
  EXPECT_EQ(s->GetPosition(), 11);
  EXPECT_EQ(s->Read(buffer, -1), 0);
  s->Seek(0, 0);
  EXPECT_EQ(s->Read(buffer, 100), 11);
}

TEST(MemStream, SeekPastTheEndOfAnEmptyStreamExtendsIt) {
  Stream s;
  EXPECT_EQ(s->Seek(100, 0), 100);
  EXPECT_EQ(s->GetSize(), 100);
  EXPECT_EQ(s->GetPosition(), 100);
  EXPECT_EQ(s.Usage(), 100);
}

TEST(MemStream, RangesBeyondTheSigned32BitEndAreRefusedWithNothingChanged) {
  Stream s;
  ASSERT_EQ(s->Write("abcd", 4), 4);
  EXPECT_EQ(s->Seek(-1, 1), 4 - 1);
  EXPECT_EQ(s->Seek(0, 0), 0);
  EXPECT_EQ(s->Seek(-1, 1), -1);
  EXPECT_EQ(s->Write("x", -1), -1);
  s->Seek(4, 0);
  // 4 + 2147483647 doesn't fit a signed 32-bit position, so it is refused and not wrapped to a
  // negative one.
  EXPECT_EQ(s->Seek(INT32_MAX, 1), -1);
  EXPECT_EQ(s->GetSize(), 4);
  EXPECT_EQ(s->GetPosition(), 4);
  // One more than the largest signed 32-bit size.
  EXPECT_FALSE(s->Resize(0x80000000u));
}

TEST(MemStream, AProvidedBufferIsUsedInPlaceAndNeverGrownOrFreed) {
  std::vector<char> caller(8, 'a');
  {
    Stream s;
    ASSERT_TRUE(s->SetBuffer(caller.data(), 8));
    EXPECT_EQ(s.Usage(), 0);
    char buffer[8];
    EXPECT_EQ(s->Read(buffer, 8), 8);
    s->Seek(2, 0);
    EXPECT_EQ(s->Write("XY", 2), 2);
    // From position 4 this would end at 11. The write is refused as a whole, with no partial copy,
    // as the untouched tail of the buffer shows below.
    EXPECT_EQ(s->Write("0123456", 7), -1);  // beyond 8 bytes
    EXPECT_EQ(s->Seek(9, 0), -1);
    EXPECT_EQ(s->GetSize(), 8);
    EXPECT_EQ(s->GetPosition(), 4);
  }
  // Under ASan a free or a move of the caller's buffer would be reported here.
  EXPECT_EQ(std::string(caller.data(), 8), "aaXYaaaa");
}

TEST(MemStream, SetBufferOfItsOwnReplacesTheOldBufferAndRewinds) {
  Stream s;
  ASSERT_EQ(s->Write("abcdef", 6), 6);
  // With no buffer given, the stream allocates 16 bytes of its own.
  ASSERT_TRUE(s->SetBuffer(nullptr, 16));
  EXPECT_EQ(s->GetSize(), 16);
  EXPECT_EQ(s->GetPosition(), 0);
  EXPECT_EQ(s.Usage(), 16);
}

TEST(MemStream, GrowthAndResizeAreRefusedWhileLockedSoTheLockedPointerStays) {
  Stream s;
  ASSERT_EQ(s->Write("abc", 3), 3);
  void* data = nullptr;
  ASSERT_TRUE(s->LockData(&data, 3));
  // Even shrinking is refused while the lock is held.
  EXPECT_FALSE(s->Resize(2));
  // Position 3 plus 10 bytes needs 13 and the buffer holds 3, so it would have to move under the
  // locked pointer.
  EXPECT_EQ(s->Write("0123456789", 10), -1);
  EXPECT_EQ(s->Seek(50, 0), -1);
  s->Seek(0, 0);
  EXPECT_EQ(s->Write("xy", 2), 2);  // within the buffer: allowed, nothing moves
  EXPECT_EQ(std::memcmp(data, "xyc", 3), 0);
  EXPECT_TRUE(s->UnlockData());
  EXPECT_TRUE(s->Resize(2));
  EXPECT_EQ(s->GetSize(), 2);
  // After the unlock the same write may grow the buffer again.
  EXPECT_EQ(s->Write("0123456789", 10), 10);
}

}  // namespace
