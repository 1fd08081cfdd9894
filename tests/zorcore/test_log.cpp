// The log core: admission rules, formatting paths, last error, crash reporter, debugger line.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ICrashReporter.h"
#include "ZorLog.h"

using ZOR::LogType;

namespace {

// Sends messages through the log entry points to small listener functions that record what they
// receive, then compares the record with the expected text, level, flags and order. Listeners,
// counters, last error and main-thread id are shared by the whole process, so LogTest cleans up
// around each test, and tests that check a counter zero it or note its value first. One test runs
// in a child process to see the state before a main thread is set, two log from several threads at
// once, and the last two check the lines written to standard error.
ZorLogChannel_t s_testChannel{"vell", "Main"};

// What the listeners saw; the test thread reads it only after the logging threads joined.
struct Delivery {
  std::string listener;
  LogType type;
  uint32_t flags;
  std::string text;
};
// Has no lock, so these listeners suit tests where one thread logs at a time. The tests with
// several logging threads use CountingListener or no listener at all.
std::vector<Delivery> s_deliveries;

// A listener is identified by its function, and registering the same one again replaces it, so
// tests that need several at once need separate functions.
void ListenerA(ZorLogChannel_t&, LogType type, uint32_t flags, const char* text) {
  s_deliveries.push_back({"A", type, flags, text});
}
void ListenerB(ZorLogChannel_t&, LogType type, uint32_t flags, const char* text) {
  s_deliveries.push_back({"B", type, flags, text});
}
void ListenerC(ZorLogChannel_t&, LogType type, uint32_t flags, const char* text) {
  s_deliveries.push_back({"C", type, flags, text});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the calling thread as the main one, which the main-thread listeners depend on.
    ZOR::SetLogMainThreadId();
    s_deliveries.clear();
  }
  void TearDown() override {
    // Removes all three whether or not the test registered them, so a test that stopped at a
    // failed assertion leaves none behind.
    for (auto* listener : {ListenerA, ListenerB, ListenerC}) ZOR::UnregisterLogListener(listener);
    for (auto& flag : ZOR::LogTypePrivilegedOnly) flag = false;
    // The reporter is a local of the test body, so the global pointer must not outlast the test.
    VeCrashes = nullptr;
  }

  // Turns each recorded level into its letter by using it as an index from 0 to 3: deliveries of
  // levels 0, 2 and 3 read "IWE".
  static std::string Levels() {
    std::string seen;
    for (const Delivery& d : s_deliveries) seen += "INWE"[d.type];
    return seen;
  }

  // Logs the levels in rising order, which is why the expected strings follow "INWE". The worker
  // is joined before returning, so the caller can read s_deliveries at once.
  static void LogEveryLevel(bool fromWorker) {
    auto logAll = [] {
      for (int type = 0; type < ZOR::kLogTypeCount; ++type) {
        ZOR::LogFuncChannel(s_testChannel, static_cast<LogType>(type), 0, "level %d", type);
      }
    };
    if (fromWorker) {
      std::thread worker(logAll);
      worker.join();
    } else {
      logAll();
    }
  }
};

struct AdmissionCase {
  const char* name;
  uint32_t threshold;
  bool allThreads;
  int32_t privileged;
  int privilegedOnlyLevel;  // -1: none
  bool fromWorker;
  const char* expectedLevels;  // the levels that reach the listener, "INWE"
};

// A message must pass three tests: its level is at least the threshold, a privileged-only level
// needs a privileged listener, and a main-thread listener needs the main thread. With threshold 2
// and errors privileged-only, level 2 passes and level 3 is held back, leaving "W". The last row
// shows that privilege does not lift the thread rule.
const AdmissionCase kAdmissionCases[] = {
    {"threshold 0 takes every level", 0, true, 0, -1, false, "INWE"},
    {"threshold 1 skips info", 1, true, 0, -1, false, "NWE"},
    {"threshold 3 is errors only", 3, true, 0, -1, false, "E"},
    {"threshold 4 registers nothing", 4, true, 0, -1, false, ""},
    {"threshold 7 registers nothing", 7, true, 0, -1, false, ""},
    {"privileged-only warnings skip the unprivileged", 0, true, 0, 2, false, "INE"},
    {"privileged-only warnings reach the privileged", 0, true, 1, 2, false, "INWE"},
    {"privileged-only errors skip the unprivileged", 2, true, 0, 3, false, "W"},
    {"all-threads listener hears a worker", 0, true, 0, -1, true, "INWE"},
    {"main-thread listener hears the main thread", 0, false, 0, -1, false, "INWE"},
    {"main-thread listener ignores a worker", 0, false, 1, -1, true, ""},
};

TEST_F(LogTest, ListenerAdmissionTable) {
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(c.name);
    s_deliveries.clear();
    // Set before the listener registers and cleared after it is removed, so the flag holds still
    // through registration and delivery, and the next case starts without it.
    if (c.privilegedOnlyLevel >= 0) ZOR::LogTypePrivilegedOnly[c.privilegedOnlyLevel] = true;
    ZOR::RegisterLogListener(ListenerA, c.threshold, c.allThreads, c.privileged);
    LogEveryLevel(c.fromWorker);
    ZOR::UnregisterLogListener(ListenerA);
    if (c.privilegedOnlyLevel >= 0) ZOR::LogTypePrivilegedOnly[c.privilegedOnlyLevel] = false;
    EXPECT_EQ(Levels(), c.expectedLevels);
  }
}

// One listener for every thread and one for the main thread alone, side by side.
TEST_F(LogTest, AMainThreadListenerBesideAnAllThreadsOneHearsOnlyTheMainThread) {
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  ZOR::RegisterLogListener(ListenerB, 0, false, 0);
  ZOR::RegisterLogListener(ListenerC, 0, true, 0);
  for (bool fromWorker : {false, true}) {
    SCOPED_TRACE(fromWorker);
    s_deliveries.clear();
    auto logOnce = [] { ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_WARN, 0, "once"); };
    if (fromWorker)
      std::thread(logOnce).join();
    else
      logOnce();
    // The main-thread listener was registered between the other two, so "ABC" also checks the
    // delivery order, and "AC" that skipping it does not cost the listener after it.
    std::string heard;
    for (const Delivery& d : s_deliveries) heard += d.listener;
    EXPECT_EQ(heard, fromWorker ? "AC" : "ABC");
  }
}

// Runs in a fresh process (threadsafe death-test style re-executes the binary), where no
// main thread has been recorded yet.
TEST(LogMainThread, MainThreadListenerHearsNothingBeforeTheMainThreadIsSet) {
  // This is a plain TEST because the fixture's SetUp would record the main thread and spoil the
  // starting state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's s_deliveries is separate from the parent's, so the result travels in the exit
  // code: 0 when nothing was heard before the thread was set and exactly one message after. The
  // listener is privileged, so privilege cannot be what silences it.
  EXPECT_EXIT(
      {
        ZOR::RegisterLogListener(ListenerA, 0, false, 1);
        ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_ERR, 0, "before");
        bool heardBefore = !s_deliveries.empty();
        ZOR::SetLogMainThreadId();
        ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_ERR, 0, "after");
        exit(!heardBefore && s_deliveries.size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, RegisteringAgainReplacesAndRemovalMovesTheLastIntoThePlace) {
  ZOR::RegisterLogListener(ListenerA, 1, true, 0);
  // If both registrations were kept, the levels would read "NWEE"; if the first one won, "NWE".
  // Only a replacement gives "E".
  ZOR::RegisterLogListener(ListenerA, 3, true, 0);
  LogEveryLevel(false);
  EXPECT_EQ(Levels(), "E");
  EXPECT_FALSE(ZOR::HasLogListeners(ZOR::LOGTYPE_NOTICE));
  EXPECT_TRUE(ZOR::HasLogListeners(ZOR::LOGTYPE_ERR));

  ZOR::RegisterLogListener(ListenerB, 3, true, 0);
  ZOR::RegisterLogListener(ListenerC, 3, true, 0);
  ZOR::UnregisterLogListener(ListenerA);  // C takes A's place
  s_deliveries.clear();
  ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_ERR, 0x40, "order");
  // Stops here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(s_deliveries.size(), 2u);
  EXPECT_EQ(s_deliveries[0].listener, "C");
  EXPECT_EQ(s_deliveries[1].listener, "B");
  EXPECT_EQ(s_deliveries[0].flags, 0x40u);  // passed through unchanged
}

TEST_F(LogTest, CountersCountEveryMessageButANullFormat) {
  // A reference to the live counter, so assigning through it resets the count and later messages
  // show up in it.
  uint32_t& notices = ZOR::GetLogCounter(ZOR::LOGTYPE_NOTICE);
  notices = 0;
  ZOR::LogFunc(ZOR::LOGTYPE_NOTICE, 0, "nobody listens");
  ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_NOTICE, 0, "%s", "still counted");
  ZOR::LogFunc(ZOR::LOGTYPE_NOTICE, 0, nullptr);
  // The first two messages count although nobody listens. The null format does not.
  EXPECT_EQ(notices, 2u);
  EXPECT_TRUE(s_deliveries.empty());
  // A level outside the four is neither counted nor delivered, and does not crash.
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  ZOR::LogFunc(static_cast<LogType>(9), 0, "bad level");
  EXPECT_TRUE(s_deliveries.empty());
}

// The same text through each entry point, with lengths around the stack buffer and the cap.
__attribute__((format(printf, 2, 3))) void LogThroughVaList(LogType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ZOR::LogFuncChannel_v(s_testChannel, type, 0, format, args);
  va_end(args);
}

// Levels outside the four through every entry point: not counted, not delivered, no listener
// list looked up (the variadic entry points compare the level unsigned, so a negative one
// must not index the tables).
TEST_F(LogTest, ALevelOutsideTheFourIsIgnoredByEveryEntryPoint) {
  // Threshold 0 on all threads takes every valid level, so silence below means that the level
  // itself was turned away.
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  uint32_t before[ZOR::kLogTypeCount];
  for (int type = 0; type < ZOR::kLogTypeCount; ++type)
    before[type] = ZOR::GetLogCounter(static_cast<LogType>(type));
  // Covers the first value past the last level, the one just below zero and both ends of the
  // range.
  for (int32_t bad : {4, 9, -1, -4, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bad);
    const auto type = static_cast<LogType>(bad);
    ZOR::LogFunc(type, 0, "bad level %d", bad);
    ZOR::LogFuncChannel(s_testChannel, type, 0, "bad level %d", bad);
    LogThroughVaList(type, "bad level %d", bad);
    ZOR::DispatchLogMessage(s_testChannel, type, 0, "bad level");
    EXPECT_FALSE(ZOR::HasLogListeners(type));
    // The write must land outside the four real counters; the comparison with the saved values at
    // the end would show it otherwise.
    ZOR::GetLogCounter(type) = 0;  // a harmless spare counter
  }
  EXPECT_TRUE(s_deliveries.empty());
  for (int type = 0; type < ZOR::kLogTypeCount; ++type)
    EXPECT_EQ(ZOR::GetLogCounter(static_cast<LogType>(type)), before[type]);
}

// A level nobody listens to never formats: an argument that cannot be read is not touched.
TEST_F(LogTest, ADisabledLevelDoesNotReadItsArguments) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  // A page without any access rights: reading a single byte of it as a string would end the
  // process, so a needless formatting cannot go unnoticed.
  void* unreadable =
      mmap(nullptr, static_cast<size_t>(pageSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  ZOR::RegisterLogListener(ListenerA, ZOR::LOGTYPE_ERR, true, 0);  // errors only
  uint32_t& warnings = ZOR::GetLogCounter(ZOR::LOGTYPE_WARN);
  warnings = 0;
  const auto* text = static_cast<const char*>(unreadable);
  ZOR::LogFunc(ZOR::LOGTYPE_WARN, 0, "%s", text);
  ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_INFO, 0, "%s", text);
  LogThroughVaList(ZOR::LOGTYPE_NOTICE, "%s", text);
  // Counting does not depend on formatting: the warning is counted although its text was not
  // built.
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(s_deliveries.empty());
  munmap(unreadable, static_cast<size_t>(pageSize));
}

TEST_F(LogTest, TextsAreDeliveredWholeOnTheStackAndHeapPaths) {
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  for (size_t length : {0u, 255u, 256u, 1000u, 65534u}) {
    SCOPED_TRACE(length);
    // Several arguments, so a second pass over a consumed va_list would show.
    const std::string head(length / 2, 'h');
    // The two halves use different letters and, for odd lengths, different sizes: 255 gives 127 h
    // and 128 t. Swapped or repeated arguments would therefore change the text.
    const std::string tail(length - length / 2, 't');
    s_deliveries.clear();
    LogThroughVaList(ZOR::LOGTYPE_INFO, "%s%s", head.c_str(), tail.c_str());
    ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_INFO, 0, "%s%s", head.c_str(), tail.c_str());
    ASSERT_EQ(s_deliveries.size(), 2u);
    EXPECT_EQ(s_deliveries[0].text, head + tail);
    EXPECT_EQ(s_deliveries[1].text, head + tail);
  }
}

// A format of "%s" alone hands the argument on; "%s%s" with an empty second text goes through
// the formatting: both give the same text at every length, past the cap and for a null.
TEST_F(LogTest, APlainStringFormatGivesWhatTheFormattingGives) {
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  // The single leading byte makes whole characters end at odd lengths, such as 65,533 = 1 + 2 *
  // 32,766. A cut at the even cap of 65,534 would therefore split one.
  std::string accented = "a";
  while (accented.size() < 65540) accented += "\xC3\xA9";
  // Up to 65,534 bytes a text arrives whole. One byte more already loses its end, and the accented
  // text gives up a further byte to stay whole characters.
  const struct {
    std::string text;
    size_t deliveredLength;
  } cases[] = {
      {"", 0},
      {"x", 1},
      {std::string(255, 'p'), 255},
      {std::string(256, 'p'), 256},
      {std::string(12800, 'p'), 12800},
      {std::string(65534, 'p'), 65534},
      {std::string(65535, 'p'), 65534},
      {std::string(70000, 'p'), 65534},
      {accented.substr(0, 65533), 65533},
      {accented, 65533},  // byte 65,534 falls inside a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    s_deliveries.clear();
    ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_INFO, 0, "%s", c.text.c_str());
    ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_INFO, 0, "%s%s", c.text.c_str(), "");
    ASSERT_EQ(s_deliveries.size(), 2u);
    // The first result is held against the table and the second against the first, so the two
    // routes cannot agree on a wrong text.
    EXPECT_EQ(s_deliveries[0].text, c.text.substr(0, c.deliveredLength));
    EXPECT_EQ(s_deliveries[1].text, s_deliveries[0].text);
  }
  // Reading through a volatile keeps compile-time format checks from seeing the null.
  const char* volatile none = nullptr;
  s_deliveries.clear();
  ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_INFO, 0, "%s", none);
  ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_INFO, 0, "%s%s", none, "");
  ASSERT_EQ(s_deliveries.size(), 2u);
  // The two are compared with each other and not with a fixed text, since what a null string
  // prints as is up to the runtime.
  EXPECT_EQ(s_deliveries[0].text, s_deliveries[1].text);
}

// Register, vector-register and stack arguments all reach the formatting.
TEST_F(LogTest, EveryKindOfArgumentReachesTheText) {
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  ZOR::LogFuncChannel(s_testChannel, ZOR::LOGTYPE_NOTICE, 7, "%d %.2f %s %d %d %d %d %.1f %lld", 1,
                      2.5, "three", 4, 5, 6, 7, 8.25, 9ll);
  ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "%.3f|%d|%s|%d|%d|%d|%d", 0.125, 1, "two", 3, 4, 5, 6);
  ASSERT_EQ(s_deliveries.size(), 2u);
  // 8.25 lies exactly halfway between 8.2 and 8.3, and rounding to the even digit gives 8.2.
  EXPECT_EQ(s_deliveries[0].text, "1 2.50 three 4 5 6 7 8.2 9");
  EXPECT_EQ(s_deliveries[0].flags, 7u);
  EXPECT_EQ(s_deliveries[1].text, "0.125|1|two|3|4|5|6");
}

TEST_F(LogTest, TextsBeyondTheCapAreCutAtACharacterBoundary) {
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  const std::string ascii(70000, 'x');
  // Goes through LogFunc, so the cap is also checked for the entry point that takes no channel.
  ZOR::LogFunc(ZOR::LOGTYPE_INFO, 0, "%s", ascii.c_str());
  // One ASCII byte and then two-byte characters: byte 65,534 falls inside a character.
  std::string accented = "a";
  while (accented.size() < 70000) accented += "\xC3\xA9";
  ZOR::LogFunc(ZOR::LOGTYPE_INFO, 0, "%s", accented.c_str());
  ASSERT_EQ(s_deliveries.size(), 2u);
  EXPECT_EQ(s_deliveries[0].text, ascii.substr(0, 65534));
  EXPECT_EQ(s_deliveries[1].text, accented.substr(0, 65533));
}

TEST_F(LogTest, AFormatTheRuntimeCannotMeasureIsCountedNotDelivered) {
  ZOR::RegisterLogListener(ListenerA, 0, true, 0);
  uint32_t& warnings = ZOR::GetLogCounter(ZOR::LOGTYPE_WARN);
  warnings = 0;
  // A wide character outside ASCII cannot be converted in the C locale.
  ZOR::LogFunc(ZOR::LOGTYPE_WARN, 0, "%ls", L"\u00E9");
  // A failed conversion costs only the delivery; the message still counts.
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(s_deliveries.empty());
}

// Keeps each key and its value at the same index, as copies that outlive the call. The other calls
// do nothing, because these tests look only at SetKeyValue.
class RecordingCrashReporter final : public ICrashReporter {
 public:
  void SetKeyValue(const wchar_t* key, const wchar_t* value) override {
    keys.emplace_back(key);
    values.emplace_back(value);
  }
  void EnableUploads(bool) override {}
  bool IsUploadEnabled() override { return false; }
  void SetBuildNumber(int32_t) override {}
  void SetSessionFileDescriptor(int32_t) override {}
  void SetUserId(int32_t) override {}
  void SetSessionId(int64_t) override {}

  std::vector<std::wstring> keys;
  std::vector<std::wstring> values;
};

TEST_F(LogTest, AnErrorWithoutListenersBecomesTheLastErrorAndReachesTheCrashReporter) {
  RecordingCrashReporter reporter;
  VeCrashes = &reporter;
  // No listener is registered, yet the text must still be formatted, because an error also feeds
  // the last error and the reporter. The bytes hold characters of two, three and four bytes to
  // test the conversion to wide text.
  ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "disk %s full: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "C:");
  EXPECT_STREQ(ZOR::GetLastLoggedError(), "disk C: full: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_EQ(reporter.keys.size(), 1u);
  EXPECT_EQ(reporter.keys[0], L"lastLoggedError");
  EXPECT_EQ(reporter.values[0], L"disk C: full: \u00E9\u20AC\U0001F600");

  // Warnings do not touch either.
  ZOR::LogFunc(ZOR::LOGTYPE_WARN, 0, "only a warning");
  // Both are read again after the warning, so the earlier error must have survived it.
  EXPECT_STREQ(ZOR::GetLastLoggedError(), "disk C: full: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(reporter.keys.size(), 1u);
}

TEST_F(LogTest, TheLastErrorKeeps255BytesCutAtACharacterBoundary) {
  ZOR::RegisterLogListener(ListenerA, 3, true, 0);
  const std::string long300(300, 'e');
  ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "%s", long300.c_str());
  ASSERT_EQ(s_deliveries.size(), 1u);
  // The 255-byte limit applies only to the stored copy; the listener still gets all 300
  // characters.
  EXPECT_EQ(s_deliveries[0].text, long300);
  EXPECT_EQ(std::string(ZOR::GetLastLoggedError()), long300.substr(0, 255));

  const std::string split =
      std::string(254, 'a') + "\xC3\xA9" + "tail";  // the limit falls inside the character
  ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "%s", split.c_str());
  // Byte 255 would be the first half of the two-byte character, so the copy ends before it, at
  // 254.
  EXPECT_EQ(std::string(ZOR::GetLastLoggedError()), std::string(254, 'a'));
}

TEST_F(LogTest, TwoThreadsLoggingErrorsNeverLeaveAMixedLastError) {
  std::atomic<bool> stop{false};
  auto writer = [&stop](char fill) {
    // 250 bytes fit within the last error's limit, so each write stores a whole text of one
    // repeated letter.
    const std::string text(250, fill);
    while (!stop.load()) ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "%s", text.c_str());
  };
  std::thread first(writer, 'a');
  std::thread second(writer, 'b');
  bool mixed = false;
  for (int i = 0; i < 20000 && !mixed; ++i) {
    const std::string seen = ZOR::GetLastLoggedError();
    // A text pieced together from both writers would hold a letter that differs from its first
    // one. The empty check comes first, as the loop may read before any error is stored.
    mixed = !seen.empty() && seen.find_first_not_of(seen[0]) != std::string::npos;
  }
  stop = true;
  // The threads use stop by reference, so both must have ended before it goes out of scope.
  first.join();
  second.join();
  EXPECT_FALSE(mixed);
}

// Atomic because three logging threads call the listener at the same time.
std::atomic<int> s_countingCalls{0};
void CountingListener(ZorLogChannel_t&, LogType, uint32_t, const char* text) {
  // Counts only texts beginning with m, which is how this test's own messages start.
  if (text[0] == 'm') s_countingCalls.fetch_add(1, std::memory_order_relaxed);
}
// Its only use is to be added, replaced and removed while others log.
void OtherListener(ZorLogChannel_t&, LogType, uint32_t, const char*) {}

// Delivery on worker threads while the main thread keeps changing the lists: the listener
// that stays registered hears every message, and under the sanitizers a freed or half-built
// list shows as an error.
TEST_F(LogTest, DeliveryIsSafeAgainstConcurrentRegistration) {
  s_countingCalls = 0;
  ZOR::RegisterLogListener(CountingListener, 0, true, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&stop, &logged] {
      while (!stop.load(std::memory_order_relaxed)) {
        ZOR::LogFunc(ZOR::LOGTYPE_NOTICE, 0, "m%d", 1);
        // Counted after LogFunc returns. Once the threads are joined, each message logged has also
        // been delivered, so the two totals can be compared exactly.
        logged.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (logged.load() < 100) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    // Thresholds run from 0 to 4, and 4 registers nothing. The removal on every third round leaves
    // the listener in place in between, so the calls mix adding, replacing and removing.
    ZOR::RegisterLogListener(OtherListener, static_cast<uint32_t>(i % 5), true, i % 2);
    if (i % 3 == 0) ZOR::UnregisterLogListener(OtherListener);
  }
  stop = true;
  // The loggers must end before CountingListener is removed; a message sent after its removal
  // would be logged but not heard, and the totals would differ.
  for (auto& logger : loggers) logger.join();
  ZOR::UnregisterLogListener(OtherListener);
  ZOR::UnregisterLogListener(CountingListener);
  EXPECT_EQ(s_countingCalls.load(), logged.load());
}

TEST_F(LogTest, DebuggerLineFormat) {
  ZorLogChannel_t channel{"vell", "Main"};
  ::testing::internal::CaptureStderr();
  LogToDebugger(channel, ZOR::LOGTYPE_WARN, 0, "x");
  // The text is taken as finished, so a percent sign in it is printed and not interpreted.
  LogToDebugger(channel, ZOR::LOGTYPE_INFO, 0, "%d not a format");
  const std::string longText(300, 'y');
  LogToDebugger(channel, ZOR::LOGTYPE_ERR, 0, longText.c_str());
  const std::string output = ::testing::internal::GetCapturedStderr();

  // The prefix takes 14 of the 255 bytes, leaving 241 for the text. The dots and the line end come
  // on top of that limit.
  const std::string cutLine = "[E] vell/Main:" + std::string(255 - 14, 'y') + "...\n";
  EXPECT_EQ(output, "[W] vell/Main:x\n[I] vell/Main:%d not a format\n" + cutLine);
}

TEST_F(LogTest, DebuggerLineIsCutAtACharacterBoundary) {
  ZorLogChannel_t channel{"vell", "Main"};
  // The 14-byte prefix, 240 ASCII bytes and then a three-byte character across byte 255.
  const std::string text = std::string(240, 'z') + "\xE2\x82\xAC" + "more";
  ::testing::internal::CaptureStderr();
  // Prefix and ASCII text fill 254 bytes, so only one byte of the next character would fit. It is
  // dropped whole, and the dots follow directly.
  LogToDebugger(channel, ZOR::LOGTYPE_NOTICE, 0, text.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[N] vell/Main:" + std::string(240, 'z') + "...\n");
}

}  // namespace
