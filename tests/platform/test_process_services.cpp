// Process list, thread start time, local time offset and the console title.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PlatformConsoleTitle.h"
#include "PlatformLocalTime.h"
#include "PlatformProcessList.h"
#include "PlatformThreadStartTime.h"

namespace {

// Checks small system queries against what the test process can find out by itself: its own /proc
// entry, the wall clock, fixed time zone rules and a title it has just set. The tests hand nothing
// to each other. The time zone test changes TZ for the whole process, so it has to put the old
// value back at its end.
TEST(ProcessList, FindsThisProcessByItsExecutableNameOnly) {
  const std::string name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::vector<int32_t> ids;
  ASSERT_TRUE(PlatformProcessIdsByExecutableName(name, ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());
  // Without its first letter the name is still a suffix of the real one, so a match on less than
  // the whole name would wrongly find this process.
  ASSERT_TRUE(PlatformProcessIdsByExecutableName(name.substr(1), ids));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), getpid()), ids.end());
  // Finding nothing still counts as success, with an empty list.
  ASSERT_TRUE(PlatformProcessIdsByExecutableName("no process is named this", ids));
  EXPECT_TRUE(ids.empty());
}

int64_t NowUnixNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ThreadStartTime, ANewThreadStartedJustNow) {
  const int64_t before = NowUnixNanoseconds();
  int64_t started = 0;
  bool read = false;
  // The join comes before either result is read, so the thread's writes are complete and visible.
  std::thread([&] { read = PlatformCurrentThreadStartTime(started); }).join();
  ASSERT_TRUE(read);
  // The kernel counts clock ticks from its boot time, kept in whole seconds, and the wall
  // clock may have drifted from it since: a minute either way is "just now".
  constexpr int64_t kMinute = 60'000'000'000;
  EXPECT_GT(started, before - kMinute);
  EXPECT_LT(started, NowUnixNanoseconds() + kMinute);
  int64_t main = 0;
  ASSERT_TRUE(PlatformCurrentThreadStartTime(main));
  // The calling thread was running before it made the other one; clock ticks are coarse enough for
  // the two times to be equal.
  EXPECT_LE(main, started);
}

TEST(LocalTime, OffsetsFollowTheTimeZoneAndItsDaylightSaving) {
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  // A TZ string counts hours west of Greenwich as positive, so EST5 gives -18000 seconds and
  // NPT-5:45 gives +20700. The July time falls between the two change dates, which moves -5 hours
  // to -4.
  const struct {
    const char* zone;
    int64_t unixSeconds;
    int64_t offset;
  } cases[] = {
      {"UTC0", 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0", 1'700'000'000, -5 * 3600},  // November 2023
      {"EST5EDT,M3.2.0,M11.1.0", 1'690'000'000, -4 * 3600},  // July 2023
      {"NPT-5:45", -4'000'000'000, 5 * 3600 + 45 * 60},      // before 1970
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    // No case expects 1, so an offset left unwritten fails even for UTC.
    int64_t offset = 1;
    EXPECT_TRUE(PlatformLocalTimeOffset(c.unixSeconds, offset)) << c.zone;
    EXPECT_EQ(offset, c.offset) << c.zone << " " << c.unixSeconds;
  }
  // An unset TZ is removed again rather than set to an empty string, which the C library treats
  // differently.
  saved ? setenv("TZ", restore.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST(ConsoleTitle, ReadsBackWhatWasSet) {
  PlatformSetConsoleTitle("first");
  // The check mark takes three bytes in UTF-8, and all must come back unchanged.
  PlatformSetConsoleTitle("second ✓");
  EXPECT_EQ(PlatformGetConsoleTitle(), "second ✓");
}

}  // namespace
