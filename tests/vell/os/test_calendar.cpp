// The calendar arithmetic of the time helpers against a table of dates (times from Python's
// datetime, shifted by 400-year cycles past its year 9999), its refusals, and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "os/VellCalendar.h"

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// Exclusive bound: the tests expect this value refused and one unit less accepted. It lies below
// kI64Max, so there are positive 64-bit times the calendar does not cover.
constexpr int64_t kEndOfCalendar = 9'223'149'888'000'000'000;  // 1 January 30828

// The parts run year, month, weekday, day, hour, minute, second, millisecond, with Sunday as
// weekday 0. Times count units of 100 ns from 1 January 1601, so 5 ms adds 50'000.
struct Dated {
  VellTimeParts parts;
  Ve::Time time;
};

const Dated kDates[] = {
    {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
    {{1601, 3, 4, 1, 0, 0, 0, 0}, 50'976'000'000'000},
    {{1700, 2, 0, 28, 23, 59, 59, 999}, 31'292'351'999'990'000},
    {{1700, 3, 1, 1, 0, 0, 0, 0}, 31'292'352'000'000'000},  // 1700 is a common year
    {{1752, 9, 4, 14, 12, 30, 0, 5}, 47'872'962'000'050'000},
    {{1900, 3, 4, 1, 0, 0, 0, 0}, 94'405'824'000'000'000},
    {{1970, 1, 4, 1, 0, 0, 0, 0}, 116'444'736'000'000'000},
    {{2000, 2, 2, 29, 6, 7, 8, 9}, 125'962'780'280'090'000},
    {{2024, 12, 2, 31, 23, 59, 59, 999}, 133'801'631'999'990'000},
    {{9999, 12, 5, 31, 23, 59, 59, 999}, 2'650'467'743'999'990'000},
    {{10000, 1, 6, 1, 0, 0, 0, 0}, 2'650'467'744'000'000'000},
    {{30827, 12, 5, 31, 23, 59, 59, 999}, kEndOfCalendar - 10'000},
};

// Leaves out p[2]: the weekday follows from the date, so GetTimeFromParts takes no such argument.
std::optional<Ve::Time> FromParts(const VellTimeParts& p) {
  return VellCalendar::GetTimeFromParts(p[0], p[1], p[3], p[4], p[5], p[6], p[7]);
}

// Equality in both directions needs rows on whole milliseconds, since the parts hold nothing
// finer.
TEST(Calendar, TheTableOfDatesConvertsBothWays) {
  for (const Dated& d : kDates) {
    EXPECT_EQ(VellCalendar::GetTimeParts(d.time), d.parts) << d.time;
    EXPECT_EQ(FromParts(d.parts), d.time) << d.parts[0] << "-" << d.parts[1] << "-" << d.parts[3];
  }
}

TEST(Calendar, TimesOutsideTheCalendarAreRefused) {
  // The braces give -1 the type of the other values; a plain int among them would stop the list's
  // element type from being deduced.
  for (Ve::Time t : {Ve::Time{-1}, kI64Min, kEndOfCalendar, kI64Max}) {
    EXPECT_EQ(VellCalendar::GetTimeParts(t), std::nullopt) << t;
  }
  EXPECT_NE(VellCalendar::GetTimeParts(kEndOfCalendar - 1), std::nullopt);
}

TEST(Calendar, PartsTheCalendarDoesNotHaveAreRefused) {
  struct Case {
    int32_t year, month, day, hour, minute, second, ms;
  };
  // The rows stay close to valid input, so a refusal points to one check. 1600 ends one
  // millisecond before the first time, 1900 is a common year by the century rule, and 1601 + 65536
  // would pass as 1601 if the year were cut to 16 bits.
  const Case refused[] = {
      {1600, 12, 31, 23, 59, 59, 999}, {30828, 1, 1, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0},       {2024, 4, 31, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0},       {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0},       {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000},
      {2024, 1, 1, -1, 0, 0, 0},       {2024, 1, 1, 0, 0, 0, -1}, {1601 + 65536, 1, 1, 0, 0, 0, 0},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(
        VellCalendar::GetTimeFromParts(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms),
        std::nullopt)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
        << c.second << "." << c.ms;
  }
  // The leap days that must pass: 2024 divides by 4, and 2000 by 400 despite being a century.
  EXPECT_NE(VellCalendar::GetTimeFromParts(2024, 2, 29, 0, 0, 0, 0), std::nullopt);
  EXPECT_NE(VellCalendar::GetTimeFromParts(2000, 2, 29, 0, 0, 0, 0), std::nullopt);
}

TEST(Calendar, RandomTimesRoundTripToTheMillisecond) {
  // A fixed seed, so a failure repeats with the same times.
  std::mt19937_64 random(1601);
  for (int i = 0; i < 100000; ++i) {
    const Ve::Time t = static_cast<Ve::Time>(random() % kEndOfCalendar);
    const std::optional<VellTimeParts> parts = VellCalendar::GetTimeParts(t);
    ASSERT_TRUE(parts) << t;
    // Going through the parts drops what is below a millisecond: 12'345'678 comes back as
    // 12'340'000.
    EXPECT_EQ(FromParts(*parts), t - t % 10'000) << t;
  }
}

TEST(Calendar, ADifferenceIsThePartsPastTheTimeZero) {
  constexpr Ve::Time kHour = 36'000'000'000;
  struct Case {
    Ve::Time t1, t2;
    VellTimeDiffParts parts;
  };
  // The parts are years, months, days, hours, minutes, seconds and milliseconds, counted from
  // zero. 26 hours give 1 day and 2 hours; 12'345'678 units are 1.2345678 s, hence 1 s and 234 ms.
  // A negative t1 is accepted as long as the difference is in range.
  const Case cases[] = {
      {1000, 1000 + 26 * kHour, {0, 0, 1, 2, 0, 0, 0}},
      {5, 5, {0, 0, 0, 0, 0, 0, 0}},
      {-kHour, 0, {0, 0, 0, 1, 0, 0, 0}},
      // 1601 has 365 days; 31 days take January.
      {0, 365 * 24 * kHour + 31 * 24 * kHour + 12'345'678, {1, 1, 0, 0, 0, 1, 234}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VellCalendar::TimeDiffAsParts(c.t1, c.t2), c.parts) << c.t1 << " " << c.t2;
  }
  EXPECT_EQ(VellCalendar::TimeDiffAsParts(10, 9), std::nullopt) << "t2 before t1";
  // This difference is 2^64 - 1, which no signed 64-bit time can hold.
  EXPECT_EQ(VellCalendar::TimeDiffAsParts(kI64Min, kI64Max), std::nullopt);
  EXPECT_EQ(VellCalendar::TimeDiffAsParts(0, kEndOfCalendar), std::nullopt);
}

TEST(Calendar, DifferencesInMsAndUsTruncateTowardZero) {
  struct Case {
    Ve::Time t1, t2;
    int64_t ms, us;
  };
  // A millisecond is 10'000 units and a microsecond 10, so 19'999 gives 1 and 1'999. In the last
  // two rows the difference itself needs more than 64 signed bits although the quotients fit; a
  // wrapped subtraction would end as 0.
  const Case cases[] = {
      {0, 19'999, 1, 1'999},
      {19'999, 0, -1, -1'999},
      {0, -9, 0, 0},
      {0, 21'474'836'460'000, 2'147'483'646, 2'147'483'646'000},
      {kI64Min, kI64Max, 1'844'674'407'370'955, 1'844'674'407'370'955'161},
      {kI64Max, kI64Min, -1'844'674'407'370'955, -1'844'674'407'370'955'161},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VellCalendar::TimeDiffInMs(c.t1, c.t2), c.ms) << c.t1 << " " << c.t2;
    EXPECT_EQ(VellCalendar::TimeDiffInUs(c.t1, c.t2), c.us) << c.t1 << " " << c.t2;
  }
}

TEST(Calendar, SecondsBecomeTimesWithinSixtyFourBitsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::optional<Ve::Time> time;
  };
  // Digits below 100 ns are cut: 0.00000019 s is 1.9 units and gives 1. Near 9.2e11 doubles are
  // 2^-13 apart, so .4775 is held as .4775390625 and the expected time ends in 775'390.
  const Case cases[] = {
      {1.5, 15'000'000},
      {-1.5, -15'000'000},
      {0.00000019, 1},
      {922'337'203'685.4775, 9'223'372'036'854'775'390},
      {-922'337'203'685.4775, -9'223'372'036'854'775'390},
      {922'337'203'685.48, std::nullopt},  // the fraction carries it past 64 bits
      {-922'337'203'685.48, std::nullopt},
      {922'337'203'686.0, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VellCalendar::TimeFromDouble(c.seconds), c.time) << c.seconds;
  }
  EXPECT_EQ(VellCalendar::TimeAddSec(10, 1.0), 10'000'010);
  // The sum may reach the largest value exactly; starting one unit later overflows and is refused.
  EXPECT_EQ(VellCalendar::TimeAddSec(kI64Max - 10'000'000, 1.0), kI64Max);
  EXPECT_EQ(VellCalendar::TimeAddSec(kI64Max - 9'999'999, 1.0), std::nullopt);
  EXPECT_EQ(VellCalendar::TimeAddSec(kI64Min, -1.0), std::nullopt);
  EXPECT_EQ(VellCalendar::TimeAddSec(0, std::nan("")), std::nullopt);
}

}  // namespace
