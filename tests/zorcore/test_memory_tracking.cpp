// The tracking family and the named container allocator with the memory tracker on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "TrackableContainer.h"
#include "ZORMemory.h"
#include "ZorMemoryTracker.h"
#include "test_memory_support.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Switches tracking on before each test and off after it, so the plain TEST cases further down do
// not inherit it. The tests compare live counts and bytes with a baseline taken at their start, so
// records that already exist do not matter.
class TrackingTest : public testing::Test {
 protected:
  void SetUp() override { ZorEnableMemoryTracking(); }
  void TearDown() override { ZorDisableMemoryTracking(); }

  static uint32_t LiveCount() { return TrackerLiveCount(); }
  static uint64_t LiveBytes() { return TrackerLiveBytes(); }
  // Returns the tracker's dump as text by way of a temporary file, since the dump writes to a
  // FILE*. The process id in the name keeps test processes running in parallel from overwriting
  // each other's file.
  static std::string Summary() {
    const std::string path =
        testing::TempDir() + "tracking_summary_" + std::to_string(getpid()) + ".txt";
    FILE* file = std::fopen(path.c_str(), "w");
    ZorMemoryTrackerDumpSummary(file);
    // Must come before the file is read: closing flushes what stdio still holds in its buffer.
    std::fclose(file);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::remove(path.c_str());
    return text;
  }
};

// Untracked blocks (taken before tracking began, or by the plain family) are programming
// errors on the tracked paths: each is logged under the operation's name and breaks.
TEST_F(TrackingTest, UntrackedPointersAreReportedAndBreak) {
  MemoryFaultCapture capture;
  // The plain family leaves no record even while tracking is on, which makes this block foreign to
  // the tracked calls below.
  void* block = ZORMalloc(24);
  // The size query breaks but still answers with the real size.
  EXPECT_EQ(ZORMSizeWithTracking(block), ZORMSize(block));
  EXPECT_EQ(capture.Breaks(), 1);
  EXPECT_TRUE(capture.Logged("ZORMSizeWithTracking: Pointer 0x"));
  ZORFreeWithTracking(block);
  EXPECT_EQ(capture.Breaks(), 2);
  EXPECT_TRUE(capture.Logged("ZORFreeWithTracking: Pointer 0x"));
  for (const std::string& line : capture.Lines()) {
    // Only lines that start with an operation's name are held to the format, so other captured log
    // lines may differ.
    if (line.starts_with("ZOR")) {
      EXPECT_THAT(line,
                  MatchesRegex("ZOR[A-Za-z]+: Pointer 0x[0-9A-F]{16} is not valid for the heap"));
    }
  }
}

TEST_F(TrackingTest, ReallocMovesTheRecordAndAFailedOneKeepsIt) {
  MemoryFaultCapture capture;
  const uint32_t before = LiveCount();
  const uint64_t bytesBefore = LiveBytes();
  void* block = ZORMallocWithTracking(100, "Test/realloc", "test_memory_tracking", 1);
  // The new record replaces the old one: the count stays at one above the baseline and the bytes
  // rise by 300, not by 100 + 300.
  block = ZORReallocWithTracking(block, 300, "Test/realloc", "test_memory_tracking", 2);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(LiveCount(), before + 1);
  EXPECT_EQ(LiveBytes(), bytesBefore + 300);

  // The old block is still live after a failed reallocation, so it stays recorded.
  EXPECT_EQ(ZORReallocWithTracking(block, size_t{UINT32_MAX} + 1, "Test/realloc",
                                   "test_memory_tracking", 3),
            nullptr);
  // The refused size is 4294967296, the first that does not fit 32 bits; size_t{} keeps the sum
  // from wrapping to 0. The null result was not assigned to block, so the pointer can still be
  // checked and freed.
  EXPECT_TRUE(ZorMemoryTrackerIsValid(block));
  EXPECT_EQ(LiveBytes(), bytesBefore + 300);
  ZORFreeWithTracking(block);
  EXPECT_EQ(LiveCount(), before);
  EXPECT_EQ(capture.Breaks(), 0);

  // Reallocating null acts as a first allocation and adds a record without a break.
  void* fromNull = ZORReallocWithTracking(nullptr, 16, "Test/realloc", "test_memory_tracking", 4);
  EXPECT_EQ(LiveCount(), before + 1);
  ZORFreeWithTracking(fromNull);
  EXPECT_EQ(capture.Breaks(), 0);
}

TEST_F(TrackingTest, ReallocOfAnUntrackedBlockBreaks) {
  MemoryFaultCapture capture;
  void* block = ZORMalloc(8);
  block = ZORReallocWithTracking(block, 64, "Test/realloc", "test_memory_tracking", 1);
  EXPECT_EQ(capture.Breaks(), 1);
  ASSERT_NE(block, nullptr);
  // The break count stays at 1 here: the block returned by the reallocation is recorded, although
  // the one passed in was not.
  ZORFreeWithTracking(block);
  EXPECT_EQ(capture.Breaks(), 1);
}

// A second free is reported and breaks; execution past the break must not hand the block to
// the heap again (glibc and ASan would both abort here if it did).
TEST_F(TrackingTest, ASecondFreeBreaksAndLeavesTheHeapAlone) {
  MemoryFaultCapture capture;
  const uint32_t before = LiveCount();
  void* block = ZORMallocWithTracking(48, "Test/twice", "test_memory_tracking", 1);
  ZORFreeWithTracking(block);
  EXPECT_EQ(capture.Breaks(), 0);
  ZORFreeWithTracking(block);
  EXPECT_EQ(capture.Breaks(), 1);
  EXPECT_TRUE(capture.Logged("ZORFreeWithTracking: Pointer 0x"));
  // Reallocating the freed pointer is a fault of its own. It breaks once more, returns null and,
  // as the live count shows, adds no record.
  EXPECT_EQ(ZORReallocWithTracking(block, 96, "Test/twice", "test_memory_tracking", 2), nullptr);
  EXPECT_EQ(capture.Breaks(), 2);
  EXPECT_EQ(LiveCount(), before);
}

TEST_F(TrackingTest, AlignedAndStringCopiesAreRecorded) {
  MemoryFaultCapture capture;
  const uint32_t before = LiveCount();
  // The size comes first, then the alignment: 50 bytes on a 64-byte boundary.
  void* aligned = ZORAlignedMallocWithTracking(50, 64, "Test/aligned", "test_memory_tracking", 1);
  char* text = ZORStrDupWithTracking("text", "Test/strings", "test_memory_tracking", 2);
  wchar_t* wide = ZORWStrDupWithTracking(L"text", "Test/strings", "test_memory_tracking", 3);
  EXPECT_EQ(LiveCount(), before + 3);
  EXPECT_TRUE(ZorMemoryTrackerIsValid(aligned));
  EXPECT_THAT(Summary(), HasSubstr("Test/aligned"));
  aligned =
      ZORAlignedReallocWithTracking(aligned, 500, 64, "Test/aligned", "test_memory_tracking", 4);
  // The alignment has to hold for the moved block as well, and the move must not add a fourth
  // record.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
  EXPECT_EQ(LiveCount(), before + 3);
  // The aligned block goes back through the aligned free, the two string copies through the
  // ordinary one.
  ZORAlignedFreeWithTracking(aligned);
  ZORFreeWithTracking(text);
  ZORFreeWithTracking(wide);
  EXPECT_EQ(LiveCount(), before);
  EXPECT_EQ(capture.Breaks(), 0);
}

// The container's name is the tag of every block it takes, through rebinding (a map allocates
// its nodes, not pairs) and copies.
TEST_F(TrackingTest, ContainersTagTheirBlocksWithTheirName) {
  // With braces this still picks the constructor that takes an allocator, because an allocator
  // does not convert to an int element.
  TrackableStdVector<int> numbers{NamedStdAllocator<int>("Test/numbers")};
  numbers.assign(1000, 7);
  TrackableStdMap<int, double> table{NamedStdAllocator<std::pair<const int, double>>("Test/table")};
  for (int i = 0; i < 10; ++i) table[i] = i;
  // A copied container asks the allocator traits which allocator to use, so the name has to
  // survive that step too.
  TrackableStdVector<int> copy(numbers);
  // Taken while all three containers are alive and hold their blocks.
  const std::string summary = Summary();
  EXPECT_THAT(summary, HasSubstr("Test/numbers"));
  EXPECT_THAT(summary, HasSubstr("Test/table"));
  EXPECT_STREQ(copy.get_allocator().GetName(), "Test/numbers");
}

TEST(NamedStdAllocator, NamesAreCutTo63BytesAtACharacterBoundary) {
  const std::string longName(70, 'n');
  EXPECT_EQ(std::string(NamedStdAllocator<int>(longName.c_str()).GetName()),
            longName.substr(0, 63));
  // The é takes bytes 63 and 64. A plain cut at 63 would keep its first byte alone, so the whole
  // character is dropped and 62 bytes remain.
  const std::string accented = std::string(62, 'a') + "\xC3\xA9";  // the é would straddle byte 63
  EXPECT_EQ(std::string(NamedStdAllocator<int>(accented.c_str()).GetName()), std::string(62, 'a'));
  // Converting from an allocator of another element type is what containers do when they rebind;
  // the name must come along.
  const NamedStdAllocator<char> rebound{NamedStdAllocator<double>("Owner/member")};
  EXPECT_STREQ(rebound.GetName(), "Owner/member");
}

TEST(NamedStdAllocator, RefusesWhatCannotBeHadWithAnException) {
  NamedStdAllocator<uint64_t> allocator("Test/huge");
  // 2^40 elements of 8 bytes are 2^43 bytes, which size_t can still hold, so the refusal comes
  // from a lower limit than arithmetic overflow.
  EXPECT_THROW(allocator.allocate(size_t{1} << 40), std::bad_array_new_length);
  TrackableStdVector<char> bytes{NamedStdAllocator<char>("Test/huge")};
  // 2^32 single bytes. EXPECT_THROW also accepts types derived from std::bad_alloc, but a
  // std::length_error from the vector itself would fail the test.
  EXPECT_THROW(bytes.resize(size_t{UINT32_MAX} + 1), std::bad_alloc);
}

TEST(NamedStdAllocator, OverAlignedElements) {
  struct alignas(128) Wide {
    char bytes[128];
  };
  TrackableStdVector<Wide> items{NamedStdAllocator<Wide>("Test/wide")};
  items.resize(5);
  // Alignment 128 is beyond what ordinary allocation guarantees, so the allocator has to honour
  // the element type's own alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(items.data()) % 128, 0u);
}

}  // namespace
