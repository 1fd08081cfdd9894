/*
 * Drives the memory tracker directly with made-up addresses and through the tracking allocator,
 * then checks its return values, live totals, log lines and reports. The fixture gives each of its
 * tests an empty tracker and an empty line buffer; CaptureLog fills that buffer, so a test reads
 * the tracker's messages in the order of its own calls. Binary dumps are checked by running a
 * separate Python reader and comparing what it prints. Tests outside the fixture switch tracking
 * on or off themselves or need it off, and the last one starts this executable a second time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZORMemory.h"
#include "ZorAssert.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"
#include "test_memory_support.h"

namespace {

using testing::HasSubstr;

// Guards s_logLines; hold it for every access, as ClearLog, Log and CaptureLog do.
std::mutex s_logMutex;
std::vector<std::string> s_logLines;

// While set, the listener also allocates through the tracking allocator, as log back-ends do.
std::atomic<bool> s_listenerAllocates{false};

// Stores each message as its numeric type, a space and the text, which is why the tests expect
// lines that begin with "3 " or "2 ".
void CaptureLog(ZorLogChannel_t&, ZOR::LogType type, uint32_t, const char* text) {
  if (s_listenerAllocates.load()) {
    // Returns before s_logMutex is taken, so lines logged while the flag is set are not kept.
    ZORFreeWithTracking(ZORMallocWithTracking(32, "Test/listener", "test_memory_tracker", 1));
    return;
  }
  std::lock_guard lock(s_logMutex);
  s_logLines.push_back(std::to_string(type) + " " + text);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the command through the shell and returns what it wrote to standard output, or an empty
// string if the pipe can't be opened. The exit status is dropped, so callers must recognise a
// failed command by its text.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Lower-case digits without a "0x" prefix, the form given to the Python reader: FakeAddress(1)
// becomes "10000040".
std::string Hex(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

// Addresses the tracker records but nobody dereferences.
const void* FakeAddress(uintptr_t n) {
  // Slots lie 64 bytes apart, so different slots give different addresses: slot 10 is 0x10000000 +
  // 640 = 0x10000280, the address the text report test expects.
  return reinterpret_cast<const void*>(0x10000000 + n * 64);
}

// A fresh tracker for each test, and the log lines it wrote.
class MemoryTrackerTest : public testing::Test {
 protected:
  // Registered once while tracking is off and kept: the log core's listener lists are
  // tracked blocks, which must not be freed under a tracker that never saw them allocated.
  static void SetUpTestSuite() { ZOR::RegisterLogListener(CaptureLog, 0, true, 1); }

  void SetUp() override {
    // Enabling keeps a tracker that already exists, records included, so an old one has to go
    // first. The check is needed because disabling without a tracker raises an assertion report.
    if (ZorMemoryTrackerIsEnabled()) ZorDisableMemoryTracking();
    ZorEnableMemoryTracking();
    // Comes after the switch, so that messages from disabling or enabling don't end up in the
    // test's own lines.
    ClearLog();
    // A file name prefix, not a directory: Path appends the name straight to it. The process id
    // keeps test processes that run side by side from overwriting each other's files.
    m_dir = testing::TempDir() + "memtrack_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    // The flag is global and outlives the tracker; left on, it would give later tests call stacks
    // where they expect a depth of 0.
    ZorMemoryTrackerCaptureCallstacks = false;
    if (ZorMemoryTrackerIsEnabled()) ZorDisableMemoryTracking();
  }
  static void ClearLog() {
    std::lock_guard lock(s_logMutex);
    s_logLines.clear();
  }
  static std::vector<std::string> Log() {
    std::lock_guard lock(s_logMutex);
    return s_logLines;
  }
  static uint32_t LiveCount() { return TrackerLiveCount(); }
  static uint64_t LiveBytes() { return TrackerLiveBytes(); }
  std::string Path(const char* name) const { return m_dir + name; }
  std::string Summary() const {
    std::string path = Path("summary.txt");
    FILE* file = std::fopen(path.c_str(), "w");
    ZorMemoryTrackerDumpSummary(file);
    // Closing flushes the buffered text, so ReadFile sees the whole summary.
    std::fclose(file);
    return ReadFile(path);
  }
  // The python reader's view of a fresh binary dump.
  std::string ReadDumpWithPython(const std::vector<const void*>& freed = {}) const {
    std::string dump = Path("dump.bin");
    ZorMemoryTrackerDumpBinary(dump.c_str());
    std::string command =
        std::string(VELL_PYTHON_EXE) + " " VELL_TEST_DIR "/memdump_reader.py " + dump;
    // The reader takes the dump path first and then the addresses to treat as freed.
    for (const void* address : freed) command.append(" ").append(Hex(address));
    // Error output is merged in, so a reader that fails shows its reason in the text of the failed
    // expectation.
    return RunCommand(command + " 2>&1");
  }

  std::string m_dir;
};

TEST(MemoryTrackerOff, EveryOperationTakesItsNoTrackerResult) {
  if (ZorMemoryTrackerIsEnabled()) GTEST_SKIP() << "tracking was switched on for this process";
  int local = 0;
  EXPECT_FALSE(ZorMemoryTrackingEnabled);
  // Without a tracker the validity check answers true, whereas a running tracker answers false for
  // a pointer it doesn't know.
  EXPECT_TRUE(ZorMemoryTrackerIsValid(&local));
  EXPECT_FALSE(ZorMemoryTrackerAdd(&local, 4, "Test/off", "file", 1));
  EXPECT_FALSE(ZorMemoryTrackerRemove(&local));
  // Starting at 7 shows that the failing calls still write their result: both values must come
  // back as 0, not stay untouched.
  uint32_t count = 7;
  uint64_t bytes = 7;
  EXPECT_FALSE(ZorMemoryTrackerGetCount(count));
  EXPECT_FALSE(ZorMemoryTrackerGetSize(bytes));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(ZorGetHeapUsedSize(nullptr), -1);
}

TEST(MemoryTrackerLifecycle, EnableOnceDisableReportsAMissingTracker) {
  // Static, so the hook's lambda can reach it without a capture.
  static std::vector<std::string> reports;
  ZorAssertReportHook previous = ZorAssertSetReportHook([](int32_t, const char* message) {
    reports.emplace_back(message);
    return ZOR_ASSERT_CONTINUE;
  });
  if (ZorMemoryTrackerIsEnabled()) ZorDisableMemoryTracking();
  ZorEnableMemoryTracking();
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(1), 8, "Test/once", "f", 1));
  // The record added above is the witness: a replaced tracker would report a count of 0.
  ZorEnableMemoryTracking();  // a second call keeps the tracker and its records
  uint32_t count = 0;
  EXPECT_TRUE(ZorMemoryTrackerGetCount(count));
  EXPECT_EQ(count, 1u);
  ZorDisableMemoryTracking();
  EXPECT_FALSE(ZorMemoryTrackerIsEnabled());
  EXPECT_FALSE(ZorMemoryTrackingEnabled);
  EXPECT_TRUE(reports.empty());
  // The tracker is already gone, so this call must raise the one expected report; the hook's
  // answer lets execution go on past it.
  ZorDisableMemoryTracking();
  // Put back before the ASSERT below, which leaves the test at once when it fails.
  ZorAssertSetReportHook(previous);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("s_memoryTracker"));
}

TEST_F(MemoryTrackerTest, ReallocatedAddressKeepsOneLiveRecordWithTheNewTag) {
  const void* p = FakeAddress(1);
  ASSERT_TRUE(ZorMemoryTrackerAdd(p, 10, "Test/first", "alpha", 11));
  EXPECT_TRUE(ZorMemoryTrackerRemove(p));
  EXPECT_EQ(LiveCount(), 0u);
  ASSERT_TRUE(ZorMemoryTrackerAdd(p, 20, "Test/second", "beta", 22));
  EXPECT_TRUE(ZorMemoryTrackerIsValid(p));
  EXPECT_EQ(LiveCount(), 1u);
  EXPECT_EQ(LiveBytes(), 20u);
  // Freed records stay in the dump, so a count of 2 here would mean that the second allocation was
  // added beside the old record instead of replacing it.
  EXPECT_THAT(ReadDumpWithPython(), HasSubstr("records 1 "));
  EXPECT_TRUE(Log().empty());
}

TEST_F(MemoryTrackerTest, SecondFreeIsReportedAndNotCountedTwice) {
  const void* p = FakeAddress(2);
  const void* q = FakeAddress(3);
  ASSERT_TRUE(ZorMemoryTrackerAdd(p, 48, "Test/twice", "file", 5));
  ASSERT_TRUE(ZorMemoryTrackerAdd(q, 16, "Test/other", "file", 6));
  EXPECT_TRUE(ZorMemoryTrackerRemove(p));
  EXPECT_FALSE(ZorMemoryTrackerIsValid(p));
  EXPECT_FALSE(ZorMemoryTrackerRemove(p));
  EXPECT_EQ(LiveCount(), 1u);
  EXPECT_EQ(LiveBytes(), 16u);
  // One line for each refused call, in call order: the validity check logs type 3, the second
  // remove type 2. The tag and the size 48 are still known because the freed record is kept.
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], testing::MatchesRegex(
                          "3 Pointer 0x[0-9A-F]{16} has already been freed \\(Test/twice, 48\\)"));
  EXPECT_THAT(log[1], testing::StartsWith("2 Pointer 0x"));
}

TEST_F(MemoryTrackerTest, UnknownAndNullPointers) {
  const void* p = FakeAddress(4);
  EXPECT_FALSE(ZorMemoryTrackerIsValid(p));
  EXPECT_FALSE(ZorMemoryTrackerRemove(p));
  EXPECT_FALSE(ZorMemoryTrackerAdd(nullptr, 8, "Test/null", "file", 1));
  EXPECT_FALSE(ZorMemoryTrackerRemove(nullptr));
  EXPECT_EQ(LiveCount(), 0u);
  // Four calls were refused but only two lines are expected: adding or removing null fails
  // silently.
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], testing::MatchesRegex("3 Pointer 0x[0-9A-F]{16} is not valid for the heap"));
  EXPECT_THAT(log[1],
              testing::MatchesRegex(
                  "2 Freeing a pointer that doesn't exist in memory tracker \\([0-9A-F]{16}\\)"));
}

TEST_F(MemoryTrackerTest, DoubleAddIsReportedAndReplacesTheRecord) {
  const void* p = FakeAddress(5);
  ASSERT_TRUE(ZorMemoryTrackerAdd(p, 8, "Test/old", "oldfile", 1));
  // Adding a live address still succeeds. The new record takes the old one's place, so the live
  // bytes end at 24, not 8 + 24 = 32.
  ASSERT_TRUE(ZorMemoryTrackerAdd(p, 24, "Test/new", "newfile", 2));
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0],
              testing::MatchesRegex(
                  "3 Adding a pointer that already exists in memory tracker \\([0-9A-F]{16}\\)"));
  EXPECT_EQ(log[1], "3 Test/new (24 bytes), from newfile at 2");
  EXPECT_EQ(log[2], "3 Exists as Test/old (8 bytes), from oldfile at 1");
  EXPECT_EQ(LiveCount(), 1u);
  EXPECT_EQ(LiveBytes(), 24u);
}

TEST_F(MemoryTrackerTest, TextReportListsLiveRecordsInAddressOrder) {
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(30), 300, "Test/c", "cfile", 3));
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(10), 100, "Test/a", "afile", 1));
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(20), 200, "Test/b", nullptr, 2));
  // A freed record must vanish from both the list and the tracked total, which leaves 100 + 200 =
  // 300 bytes.
  ASSERT_TRUE(ZorMemoryTrackerRemove(FakeAddress(30)));
  std::string path = Path("report.txt");
  ZorMemoryTrackerDumpText(path.c_str());
  std::string report = ReadFile(path);
  // The allocated total is matched only as a number, since it is not derived from the fake
  // records. A null file name is printed as <Unknown>.
  EXPECT_THAT(report, testing::MatchesRegex("Address, Size, Name, Filename, Line\n"
                                            "0x0000000010000280, 100, \"Test/a\", afile, 1\n"
                                            "0x0000000010000500, 200, \"Test/b\", <Unknown>, 2\n"
                                            "[0-9]+ bytes allocated total\n\n"
                                            "300 bytes tracked total\n\n"));
}

TEST_F(MemoryTrackerTest, UnwritableReportPathsWriteNothing) {
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(1), 1, "Test/x", "f", 1));
  ZorMemoryTrackerDumpText("/nonexistent-dir/report.txt");
  ZorMemoryTrackerDumpBinary("/nonexistent-dir/dump.bin");
  ZorMemoryTrackerDumpSummary(nullptr);
  EXPECT_EQ(LiveCount(), 1u);
}

// The python reader parses the dump from its published layout and re-derives the summary.
TEST_F(MemoryTrackerTest, BinaryDumpReadByAnIndependentReaderGivesTheSummary) {
  // Multiplied by 64 in FakeAddress, this slot lands at 2^38 + 0x10000000, well past 32 bits.
  constexpr uintptr_t kHighSlot = uintptr_t{1} << 32;
  struct Allocation {
    uintptr_t slot;
    uint32_t size;
    const char* tag;
    bool freed;
  };
  const Allocation allocations[] = {
      {7, 1000, "Test/big", false},
      {3, 10, "Test/small", false},
      {9, 10, "Test/small", false},
      {1, 600, "Test/big", false},
      {4, 5000, "Test/freed", true},
      {8, 333, "Test/mid", false},
      {2, 333, "Test/mid", true},
      {6, 64, "Test/other", false},
      {5, 7, nullptr, false},
      // Above 4 GiB, so a dump that kept only 32 bits of an address would be caught.
      {kHighSlot, 900, "Test/high", false},
      {kHighSlot + 1, 70, "Test/freed", true},
  };
  std::vector<const void*> freed;
  for (const Allocation& a : allocations) {
    ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(a.slot), a.size, a.tag, "source",
                                    static_cast<int32_t>(a.slot)));
  }
  for (const Allocation& a : allocations) {
    if (!a.freed) continue;
    ASSERT_TRUE(ZorMemoryTrackerRemove(FakeAddress(a.slot)));
    freed.push_back(FakeAddress(a.slot));
  }
  std::string python = ReadDumpWithPython(freed);
  // All eleven records are held, freed ones included; names: module, six tags, the file.
  EXPECT_THAT(python, HasSubstr("records 11 names 8 max_depth 0\nmodules module\n"));
  std::string summary = Summary();
  // The reader prints its own header lines first and then the table, which must equal the
  // tracker's summary character for character. For Test/big that means 1000 + 600 = 1600 bytes in
  // 2 blocks.
  EXPECT_THAT(python, testing::EndsWith(summary)) << python;
  EXPECT_THAT(summary,
              testing::StartsWith(
                  "Name                                                       Size  Count\n"
                  "Test/big                                                   1600      2\n"));
}

TEST_F(MemoryTrackerTest, CallStacksAreRecordedOnlyWhenAsked) {
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(1), 8, "Test/nostack", "f", 1));
  EXPECT_THAT(ReadDumpWithPython(), HasSubstr("max_depth 0"));
  // Affects only records added from now on; the first one keeps no stack.
  ZorMemoryTrackerCaptureCallstacks = true;
  ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(2), 8, "Test/stack", "f", 2));
  std::string python = ReadDumpWithPython();
  unsigned depth = 0;
  // The skipped name count is not included in the result of sscanf, so 1 means that the text
  // matched up to the depth and the depth was read.
  ASSERT_EQ(std::sscanf(python.c_str(), "records 2 names %*u max_depth %u", &depth), 1) << python;
  EXPECT_GT(depth, 0u);
  EXPECT_LE(depth, 32u);
  std::string path = Path("stacks.txt");
  ZorMemoryTrackerDumpText(path.c_str());
  EXPECT_THAT(ReadFile(path), testing::ContainsRegex("\"Test/stack\", f, 2, 0x[0-9A-F]{16}\\("));
}

TEST_F(MemoryTrackerTest, FullNameTableLeavesNamesUnknownAndTrackingGoesOn) {
  std::string tag(200, 'x');
  constexpr uint32_t kTags = 3000;  // far more than 512 KiB holds at this length
  for (uint32_t i = 0; i < kTags; ++i) {
    // The number makes every tag different, so no two can share an entry. The 3000 names come to
    // 610,890 characters, more than the 524,288 bytes of 512 KiB.
    std::string name = tag + std::to_string(i);
    ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(i), 1 + i, name.c_str(), "f", 1));
  }
  EXPECT_EQ(LiveCount(), kTags);
  std::string summary = Summary();
  EXPECT_THAT(summary, HasSubstr("<Unknown>"));
  // A name stored before the table filled up must still be printed, and in full.
  EXPECT_THAT(summary, HasSubstr(tag + "0 "));
  EXPECT_THAT(ReadDumpWithPython(), HasSubstr("records 3000 "));
}

TEST_F(MemoryTrackerTest, TrackingHeapHoldsTheRecords) {
  int64_t before = ZorGetHeapUsedSize(ZorGetTrackingHeap());
  // A size query can answer -1, which would make any later size look like growth.
  ASSERT_GE(before, 0);
  for (uintptr_t i = 0; i < 100; ++i)
    ASSERT_TRUE(ZorMemoryTrackerAdd(FakeAddress(i), 8, "Test/heap", "f", 1));
  EXPECT_GT(ZorGetHeapUsedSize(ZorGetTrackingHeap()), before);
}

TEST_F(MemoryTrackerTest, ThreadsAddAndRemoveConcurrently) {
  constexpr int kThreads = 4;
  constexpr uintptr_t kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (uintptr_t i = 0; i < kPerThread; ++i) {
        // Each thread has its own range of slots, thread 1 for example 5000 to 9999, so no address
        // is ever added twice.
        const void* p = FakeAddress(t * kPerThread + i);
        ZorMemoryTrackerAdd(p, 4, "Test/threads", "f", 1);
        if (i % 2 == 0) ZorMemoryTrackerRemove(p);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread removes its 2500 even slots, which leaves 4 * 2500 = 10000 records of 4 bytes,
  // 40000 bytes in all.
  EXPECT_EQ(LiveCount(), kThreads * kPerThread / 2);
  EXPECT_EQ(LiveBytes(), kThreads * kPerThread / 2 * 4);
}

// The tracker's messages are logged after its mutex is released: a listener that allocates
// takes the allocation lock, which another thread may hold while it waits for the tracker.
// Logging under the tracker's mutex would deadlock this test.
TEST_F(MemoryTrackerTest, MessagesWithAnAllocatingListenerWhileOthersAllocate) {
  const void* freed = FakeAddress(1);
  ASSERT_TRUE(ZorMemoryTrackerAdd(freed, 8, "Test/freed", "f", 1));
  ASSERT_TRUE(ZorMemoryTrackerRemove(freed));
  const void* twice = FakeAddress(2);
  ASSERT_TRUE(ZorMemoryTrackerAdd(twice, 8, "Test/twice", "f", 1));
  std::atomic<bool> stop{false};
  std::thread allocating([&] {
    while (!stop.load())
      ZORFreeWithTracking(ZORMallocWithTracking(24, "Test/other", "test_memory_tracker", 2));
  });
  // From here each logged line makes the listener allocate and free a tracked block, so the
  // tracker is entered again from within its own message.
  s_listenerAllocates = true;
  // Each round covers the three kinds of message: a freed pointer, an unknown pointer and a double
  // add.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FALSE(ZorMemoryTrackerIsValid(freed));
    EXPECT_FALSE(ZorMemoryTrackerRemove(FakeAddress(3)));
    EXPECT_TRUE(ZorMemoryTrackerAdd(twice, 8, "Test/twice", "f", 1));
  }
  s_listenerAllocates = false;
  stop = true;
  // Joined before counting, because a block the other thread still held would show up as a live
  // record.
  allocating.join();
  EXPECT_EQ(LiveCount(), 1u);
}

// The allocator's hook points: a tracked block is recorded under its tag, and a freed one is
// known as freed.
TEST_F(MemoryTrackerTest, TrackingAllocatorFeedsTheTracker) {
  // The totals are compared with this starting value, because other tracked blocks may be live in
  // the process.
  uint32_t before = LiveCount();
  void* block = ZORMallocWithTracking(40, "Test/allocator", "test_memory_tracker", 1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(LiveCount(), before + 1);
  EXPECT_TRUE(ZorMemoryTrackerIsValid(block));
  EXPECT_THAT(Summary(), HasSubstr("Test/allocator"));
  ZORFreeWithTracking(block);
  EXPECT_EQ(LiveCount(), before);
  // Leaves the message of the next validity check as the first line in the buffer.
  ClearLog();
  EXPECT_FALSE(ZorMemoryTrackerIsValid(block));
  ASSERT_FALSE(Log().empty());
  EXPECT_THAT(Log()[0], HasSubstr("has already been freed (Test/allocator, 40)"));
}

// "/memoryTracking" on the command line switches tracking on at load: the test runs itself
// again with the switch.
TEST(MemoryTrackerSwitch, CommandLineEnablesTrackingAtLoad) {
  // The variable marks the child process, which only checks the switch and returns; without it
  // each child would start another.
  if (std::getenv("VELL_TRACKER_CHILD")) {
    EXPECT_TRUE(ZorMemoryTrackerIsEnabled());
    EXPECT_TRUE(ZorMemoryTrackingEnabled);
    return;
  }
  // Names this process by its id because the command runs in a shell, where /proc/self could mean
  // the shell itself. The filter limits the child to this one test, hence the "1 test" expected
  // below.
  std::string command = "VELL_TRACKER_CHILD=1 /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter=MemoryTrackerSwitch.* /memoryTracking=1 2>&1";
  std::string output = RunCommand(command);
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

}  // namespace
