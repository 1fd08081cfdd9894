// The OS object's records: the error log and its text, start-up arguments, the start-up
// switches, the artificial memory load and the bounded run's figures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VellModuleStartup.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "os/VellOS.h"
#include "os/VellWatchdogRunner.h"

namespace {

const Ve::Clsid& OsClass() {
  return VellOS::Clsid();
}

// GetErrorString hands over an allocated text, which is copied before it is freed with
// ZORFreeWithTracking. A null becomes "<null>", so it cannot be mistaken for the empty text of an
// empty log.
std::string ErrorString() {
  char* text = nullptr;
  VellOSInstance().GetErrorString(&text);
  std::string result = text ? text : "<null>";
  ZORFreeWithTracking(text);
  return result;
}

// Clearing goes through LogError with a code of its own. The log belongs to the one OS object, so
// records left by one test would show up in the next.
void ClearLog() {
  VellOSInstance().LogError(kVellErrorClear, nullptr, nullptr);
}

// Taken from the C library at run time, so the expected texts follow the platform's wording.
std::string SystemText(int error) {
  return std::strerror(error);
}

struct ErrorTextCase {
  const char* name;
  // -1 is shown without a prefix, -2 takes the number and text of errno, and 5 stands for a code
  // the log has no name for.
  int32_t code;
  bool withOrigin;
  // Null makes the test pass a null format to LogError.
  const char* description;
  std::string expected;  // after "<sequence> : "
};

TEST(ErrorLog, EachRecordRendersAsItsCodeOriginAndDescription) {
  const ErrorTextCase cases[] = {
      {"plain", -1, true, "went wrong", "vell.VellOS: went wrong\n"},
      {"system", -2, true, "no file", "{2:" + SystemText(2) + "} in vell.VellOS: no file\n"},
      {"other code", 5, true, "odd", "[Unknown] in vell.VellOS: odd\n"},
      {"system without origin", -2, false, nullptr,
       "{2:" + SystemText(2) + "} in in unknown source"},
      {"two lines", -1, true, "first\n\n  second", "vell.VellOS: first\n    second\n"},
  };
  for (const ErrorTextCase& c : cases) {
    ClearLog();
    // Set right before LogError, because code -2 reads errno and the calls in between may have
    // changed it. The expected texts use the same 2.
    errno = 2;
    // The description travels as an argument of "%s", so its own characters are not read as a
    // format.
    if (c.description)
      VellOSInstance().LogError(c.code, c.withOrigin ? &OsClass() : nullptr, "%s", c.description);
    else
      VellOSInstance().LogError(c.code, c.withOrigin ? &OsClass() : nullptr, nullptr);
    const std::string text = ErrorString();
    const size_t colon = text.find(" : ");
    // The sequence number differs from run to run, so the comparison starts after the first " : ".
    // Without a match, npos + 3 would wrap round to 2 and compare the wrong part.
    ASSERT_NE(colon, std::string::npos) << c.name;
    EXPECT_EQ(text.substr(0, 1), "\n") << c.name;
    EXPECT_EQ(text.substr(colon + 3), c.expected) << c.name;
  }
  ClearLog();
}

TEST(ErrorLog, NewestComesFirstAndClearingEmptiesIt) {
  ClearLog();
  ClearLog();  // on an empty log: nothing visible
  EXPECT_EQ(ErrorString(), "");
  VellOSInstance().LogError(-1, &OsClass(), "older");
  VellOSInstance().LogError(-1, &OsClass(), "newer");
  const std::string text = ErrorString();
  EXPECT_LT(text.find("newer"), text.find("older"));
  ASSERT_NE(VellOSInstance().GetError(1), nullptr);
  // GetError counts from the oldest record, the reverse of the text's order: index 1 is "newer"
  // and has the next sequence number.
  EXPECT_EQ(VellOSInstance().GetError(1)->sequence, VellOSInstance().GetError(0)->sequence + 1);
  EXPECT_EQ(VellOSInstance().GetError(2), nullptr);
  EXPECT_EQ(VellOSInstance().GetError(-1), nullptr);
  // The mute swallows one record and resets itself to 0.
  VellOSInstance().muteNextError = 1;
  VellOSInstance().LogError(-1, &OsClass(), "muted");
  EXPECT_EQ(VellOSInstance().muteNextError, 0);
  EXPECT_EQ(ErrorString().find("muted"), std::string::npos);
  ClearLog();
}

std::mutex s_errLinesMutex;
std::vector<std::string> s_errLines;

// Keeps the lines of the "ERR" object alone, so other logging cannot shift the indexes the test
// checks.
void CaptureErr(ZorLogChannel_t& channel, ZOR::LogType, uint32_t, const char* text) {
  if (std::strcmp(channel.object, "ERR") != 0) return;
  std::lock_guard lock(s_errLinesMutex);
  s_errLines.push_back(text);
}

TEST(ErrorLog, The257thRecordFlushesTheEarlierOnesNewestFirst) {
  ClearLog();
  ZOR::RegisterLogListener(&CaptureErr, 0, true, 1);
  // The log holds 256 records; up to there the listener must hear nothing.
  for (int i = 0; i < 256; ++i) VellOSInstance().LogError(-1, &OsClass(), "record %d", i);
  EXPECT_TRUE(s_errLines.empty());
  VellOSInstance().LogError(-1, &OsClass(), "record 256");
  // Unregistered before the first ASSERT, which would otherwise leave the listener in place when
  // it ends the test.
  ZOR::UnregisterLogListener(&CaptureErr);
  // The flush is two log lines: a heading, then the 256 earlier records as one text.
  ASSERT_EQ(s_errLines.size(), 2u);
  EXPECT_EQ(s_errLines[0], "Autoflushing vell error log:");
  EXPECT_LT(s_errLines[1].find("record 255"), s_errLines[1].find("record 0\n"));
  // The record that caused the flush is not part of it and is now the log's single entry.
  EXPECT_NE(VellOSInstance().GetError(0), nullptr);
  EXPECT_EQ(VellOSInstance().GetError(1), nullptr);
  EXPECT_NE(ErrorString().find("record 256"), std::string::npos);
  ClearLog();
}

TEST(StartupArgs, KeysFromTheArgumentsAfterTheProgramLaterOnesWin) {
  VellOS& os = VellOSInstance();
  // One leading slash is optional and the key ends at the first '=', so L"c=x=y" gives c the value
  // x=y. The whole list is kept as well, program included.
  os.SetStartupArgs({L"program", L"/a=1", L"b", L"/a=2", L"c=x=y"});
  EXPECT_EQ(os.GetStartupArgs().size(), 5u);
  EXPECT_TRUE(os.HasStartupArg(L"a"));
  EXPECT_EQ(os.GetStartupArgValue(L"a"), L"2");
  EXPECT_TRUE(os.HasStartupArg(L"b"));
  EXPECT_EQ(os.GetStartupArgValue(L"b"), L"");
  EXPECT_EQ(os.GetStartupArgValue(L"c"), L"x=y");
  EXPECT_FALSE(os.HasStartupArg(L"A"));
  EXPECT_FALSE(os.HasStartupArg(L"program"));
  // A missing key and one without a value both give an empty text; HasStartupArg tells them apart.
  EXPECT_EQ(os.GetStartupArgValue(L"missing"), L"");
  os.SetStartupArgs({L"program", L"/d"});  // earlier keys stay
  EXPECT_TRUE(os.HasStartupArg(L"a"));
  EXPECT_TRUE(os.HasStartupArg(L"d"));
}

struct SwitchCase {
  const char* name;
  std::vector<std::wstring> arguments;
  std::wstring device;
  bool debugger;
  bool tracking;
  // In megabytes and 64 bits wide, as one row goes past 32 bits.
  int64_t loadMb;
};

TEST(ModuleSwitches, TheFirstMatchingPrefixActsAndTheProgramIsNeverASwitch) {
  // L"NOX" is the device when no switch names one. The load reads leading digits, so "12abc" is 12
  // and "abc" is 0; 8589934592 is 2^33, which would become 0 if cut to 32 bits.
  const SwitchCase cases[] = {
      {"none", {L"prog"}, L"NOX", false, false, 0},
      {"program is not a switch", {L"/logDebugger"}, L"NOX", false, false, 0},
      {"device", {L"prog", L"/logDevice=LOG2"}, L"LOG2", false, false, 0},
      {"debugger", {L"prog", L"/logDebugger"}, L"NOX", true, false, 0},
      {"tracking with a value", {L"prog", L"/memoryTracking=yes"}, L"NOX", false, true, 0},
      {"load, last wins",
       {L"prog", L"/memoryLoad=5", L"/memoryLoad=250"},
       L"NOX",
       false,
       false,
       250},
      {"load leading digits", {L"prog", L"/memoryLoad=12abc"}, L"NOX", false, false, 12},
      {"load without digits", {L"prog", L"/memoryLoad=abc"}, L"NOX", false, false, 0},
      {"load beyond 32 bits",
       {L"prog", L"/memoryLoad=8589934592"},
       L"NOX",
       false,
       false,
       8589934592},
      {"negative load", {L"prog", L"/memoryLoad=-5"}, L"NOX", false, false, -5},
      {"case-sensitive", {L"prog", L"/logdebugger"}, L"NOX", false, false, 0},
  };
  for (const SwitchCase& c : cases) {
    const VellModuleSwitches s = VellScanModuleSwitches(c.arguments);
    EXPECT_EQ(s.logDevice, c.device) << c.name;
    EXPECT_EQ(s.logDebugger, c.debugger) << c.name;
    EXPECT_EQ(s.memoryTracking, c.tracking) << c.name;
    EXPECT_EQ(s.memoryLoadMb, c.loadMb) << c.name;
  }
}

TEST(ModuleSwitches, MemoryLoadComesIn100MbBlocksAndTheRest) {
  constexpr uint64_t MB = 1ull << 20;
  // A positive load ends with its remainder even when that is 0: 100 gives one full block and an
  // empty one. Zero and negative loads give no blocks.
  const std::pair<int64_t, std::vector<uint64_t>> cases[] = {
      {250, {100 * MB, 100 * MB, 50 * MB}}, {100, {100 * MB, 0}}, {7, {7 * MB}}, {0, {}}, {-5, {}},
  };
  for (const auto& [megabytes, blocks] : cases)
    EXPECT_EQ(VellMemoryLoadBlocks(megabytes), blocks) << megabytes;
  // 50 full blocks and a remainder of 0. 5000 MB are 5'242'880'000 bytes, more than 2^32.
  EXPECT_EQ(VellMemoryLoadBlocks(5000).size(), 51u);  // beyond 32-bit byte counts, no wrap
}

TEST(WatchdogRunner, BudgetFromTheMeasuredRate) {
  // The rate is shared by all runners, so the test puts it back at the end.
  const double saved = WatchdogRunner::TickRate();
  // The budget is rate times 0.25 s, kept within 100 and 10'000'000: 100'000 gives 25'000, while
  // 1e9 would give 250'000'000. A rate of 0 gives the fixed 1000.
  const std::pair<double, int32_t> cases[] = {
      {0.0, 1000},          // before any measurement
      {300.0, 100},         // 75 clamped up
      {100'000.0, 25'000},  //
      {1e9, 10'000'000},    // clamped down
  };
  for (const auto& [rate, budget] : cases) {
    WatchdogRunner::SetTickRate(rate);
    EXPECT_EQ(WatchdogRunner::BudgetFor(0.25), budget) << rate;
  }
  WatchdogRunner::SetTickRate(saved);
}

TEST(WatchdogRunner, FiguresOfARun) {
  const double saved = WatchdogRunner::TickRate();
  {
    WatchdogRunner runner;  // exceeds a budget of 2000 by 1000 after the correction
    WatchdogRunner::SetTickRate(1000.0);
    runner.RecordRun(2000, 0.5, 2000);
    EXPECT_EQ(runner.minimumRunTicks, 2000);
    // A hundredth of the overrun of 1000 enters an average that started at 0.
    EXPECT_EQ(runner.overrunAverage, 10);
    EXPECT_FLOAT_EQ(runner.lastRunTime, 0.5f);
  }
  {
    WatchdogRunner runner;  // 400 ticks, 450 corrected: the rate stays
    runner.minimumRunTicks = 100;
    WatchdogRunner::SetTickRate(5000.0);
    // As a sample this run would give 450 / 0.1 = 4500 ticks per second, so an unchanged 5000
    // shows it was not taken in.
    runner.RecordRun(400, 0.1, 1000);
    EXPECT_DOUBLE_EQ(WatchdogRunner::TickRate(), 5000.0);
  }
  {
    WatchdogRunner runner;  // the first run with ticks sets the rate
    WatchdogRunner::SetTickRate(0.0);
    runner.RecordRun(10, 0.001, 1000);
    // 10 ticks count as 15: the correction matches half of minimumRunTicks, here 10, just as 400
    // became 450 with a minimum of 100.
    EXPECT_DOUBLE_EQ(WatchdogRunner::TickRate(), 15.0 / 0.001);
  }
  {
    WatchdogRunner runner;  // an elapsed time of 0 gives no sample
    WatchdogRunner::SetTickRate(0.0);
    runner.RecordRun(1000, 0.0, 1000);
    EXPECT_EQ(WatchdogRunner::TickRate(), 0.0);
    runner.RecordRun(1000, -1.0, 1000);  // a negative one changes nothing at all
    // Still the 0 of the run before, not -1.
    EXPECT_FLOAT_EQ(runner.lastRunTime, 0.0f);
  }
  WatchdogRunner::SetTickRate(saved);
}

}  // namespace
