// Gregorian day counts over 400-year cycles (146,097 days each), counted from 1 March 1600 so
// that a leap day ends its year; 1 January 1601, day 0 of the time values, is a Monday.
#include "os/VellCalendar.h"

#include <cmath>
#include <limits>

namespace {

constexpr int64_t kUnitsPerMs = kVellTimeUnitsPerMs;
constexpr int64_t kUnitsPerSecond = kVellTimeUnitsPerSecond;
constexpr int64_t kUnitsPerMinute = 60 * kUnitsPerSecond;
constexpr int64_t kUnitsPerHour = 60 * kUnitsPerMinute;
constexpr int64_t kUnitsPerDay = 24 * kUnitsPerHour;

constexpr int64_t kDaysPerCycle = 146'097;
constexpr int64_t kCycleStartYear = 1600;
// Days from 1 March 1600 to 1 January 1601.
constexpr int64_t kDaysToFirstJanuary1601 = 306;
// Weekdays count from Sunday as 0, so day 0 has weekday 1 and day 6, a Sunday, wraps to 0.
constexpr int32_t kMonday = 1;

constexpr bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be in 1 to 12, as it indexes the table unchecked.
constexpr int32_t DaysInMonth(int64_t year, int32_t month) {
  constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1 January 1601 of a valid date.
constexpr int64_t DaysFromDate(int64_t year, int64_t month, int64_t day) {
  // January and February belong to the March year before, so 1 January 1601 falls in March year 0.
  // The divisions below truncate toward zero, so the result must not be negative.
  const int64_t marchYear = year - (month <= 2 ? 1 : 0) - kCycleStartYear;
  const int64_t cycle = marchYear / 400;
  const int64_t yearOfCycle = marchYear % 400;
  // (153 * m + 2) / 5 gives the days before month m counted from March: 0, 31, 61, 92, 122, 153
  // and so on. January is m = 10, giving 306, the offset taken off at the end.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfCycle = yearOfCycle * 365 + yearOfCycle / 4 - yearOfCycle / 100 + dayOfYear;
  return cycle * kDaysPerCycle + dayOfCycle - kDaysToFirstJanuary1601;
}

struct Date {
  int64_t year;
  int32_t month;
  int32_t day;
};

// The inverse of DaysFromDate, for days from 0 up; a negative count would break the truncating
// divisions.
constexpr Date DateFromDays(int64_t days) {
  const int64_t sinceMarch = days + kDaysToFirstJanuary1601;
  const int64_t cycle = sinceMarch / kDaysPerCycle;
  const int64_t dayOfCycle = sinceMarch % kDaysPerCycle;
  // Leap days are taken out before dividing by 365, so that the last day of a leap year doesn't
  // spill into the next. For 29 February 2000, dayOfCycle is 146096: 146096 - 100 + 4 - 1 =
  // 145999, which gives year 399; without the last term it would be 400.
  const int64_t yearOfCycle =
      (dayOfCycle - dayOfCycle / 1460 + dayOfCycle / 36524 - dayOfCycle / 146096) / 365;
  const int64_t dayOfYear = dayOfCycle - (365 * yearOfCycle + yearOfCycle / 4 - yearOfCycle / 100);
  // Inverts the month formula: day 365 gives 1827 / 153 = 11, February, and the day is then 365 -
  // 337 + 1 = 29.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int32_t day = static_cast<int32_t>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int32_t month =
      static_cast<int32_t>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int64_t year = kCycleStartYear + cycle * 400 + yearOfCycle + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The first time past the calendar's last year.
constexpr int64_t kEndOfCalendar = DaysFromDate(kVellCalendarLastYear + 1, 1, 1) * kUnitsPerDay;

static_assert(DaysFromDate(1601, 1, 1) == 0);
static_assert(DaysFromDate(1601, 1, 1) + kDaysPerCycle == DaysFromDate(2001, 1, 1));
// The leap day that ends a 400-year cycle is the hardest case for the year estimate.
static_assert(DateFromDays(DaysFromDate(2000, 2, 29)).day == 29);

bool InRange(int64_t value, int64_t low, int64_t high) {
  return value >= low && value <= high;
}

// Callers compute in 128 bits and narrow here, so overflow becomes an empty result instead of
// wrapping.
std::optional<Ve::Time> Narrow(__int128 value) {
  if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

namespace VellCalendar {

std::optional<VellTimeParts> GetTimeParts(Ve::Time time) {
  if (time < 0 || time >= kEndOfCalendar) return std::nullopt;
  const int64_t days = time / kUnitsPerDay;
  const int64_t rest = time % kUnitsPerDay;
  const Date date = DateFromDays(days);
  return VellTimeParts{
      static_cast<int32_t>(date.year),
      date.month,
      static_cast<int32_t>((days + kMonday) % 7),
      date.day,
      static_cast<int32_t>(rest / kUnitsPerHour),
      static_cast<int32_t>(rest % kUnitsPerHour / kUnitsPerMinute),
      static_cast<int32_t>(rest % kUnitsPerMinute / kUnitsPerSecond),
      static_cast<int32_t>(rest % kUnitsPerSecond / kUnitsPerMs),
  };
}

std::optional<Ve::Time> GetTimeFromParts(int32_t year, int32_t month, int32_t day, int32_t hour,
                                         int32_t minute, int32_t second, int32_t milliseconds) {
  // The month is tested before the day because DaysInMonth needs a valid one; || stops at the
  // first failure.
  if (!InRange(year, kVellCalendarFirstYear, kVellCalendarLastYear) || !InRange(month, 1, 12) ||
      !InRange(day, 1, DaysInMonth(year, month)) || !InRange(hour, 0, 23) ||
      !InRange(minute, 0, 59) || !InRange(second, 0, 59) || !InRange(milliseconds, 0, 999))
    return std::nullopt;
  return DaysFromDate(year, month, day) * kUnitsPerDay + hour * kUnitsPerHour +
         minute * kUnitsPerMinute + second * kUnitsPerSecond + milliseconds * kUnitsPerMs;
}

// The difference is read as a time of its own and the fields of 1 January 1601 are subtracted.
// Months therefore have the lengths of 1601, wherever t1 lies: 45 days reads as 15 February, so 1
// month and 14 days. A t2 before t1 gives an empty result, since GetTimeParts refuses negative
// times.
std::optional<VellTimeDiffParts> TimeDiffAsParts(Ve::Time t1, Ve::Time t2) {
  const std::optional<Ve::Time> difference = Narrow(static_cast<__int128>(t2) - t1);
  if (!difference) return std::nullopt;
  const std::optional<VellTimeParts> parts = GetTimeParts(*difference);
  if (!parts) return std::nullopt;
  const VellTimeParts& p = *parts;
  const VellTimeParts origin = *GetTimeParts(0);
  // Field by field, the day of week left out.
  return VellTimeDiffParts{p[0] - origin[0], p[1] - origin[1], p[3] - origin[3], p[4] - origin[4],
                           p[5] - origin[5], p[6] - origin[6], p[7] - origin[7]};
}

// Negative when t2 is before t1, and rounded toward zero; the subtraction is widened because two
// distant times can differ by more than 64 bits hold.
int64_t TimeDiffInMs(Ve::Time t1, Ve::Time t2) {
  return static_cast<int64_t>((static_cast<__int128>(t2) - t1) / kUnitsPerMs);
}

int64_t TimeDiffInUs(Ve::Time t1, Ve::Time t2) {
  return static_cast<int64_t>((static_cast<__int128>(t2) - t1) / (kUnitsPerMs / 1000));
}

std::optional<Ve::Time> TimeFromDouble(double seconds) {
  // NaN has to be stopped here, as it would pass the magnitude test below and reach the integer
  // cast.
  if (!std::isfinite(seconds)) return std::nullopt;
  double whole = 0.0;
  // Whole seconds are scaled in integers, so large values keep their precision. Both parts carry
  // the sign of the input: -1.5 splits into -1 and -0.5. What is left below one time unit is
  // dropped.
  const double fraction = std::modf(seconds, &whole);
  // Beyond this the whole seconds alone leave 64 bits; within it the cast is exact.
  if (std::fabs(whole) > 1e12) return std::nullopt;
  return Narrow(static_cast<__int128>(static_cast<int64_t>(whole)) * kUnitsPerSecond +
                static_cast<int64_t>(fraction * static_cast<double>(kUnitsPerSecond)));
}

// Empty when the offset can't be represented or the sum leaves 64 bits. The calendar range isn't
// checked, so a result can still be one that GetTimeParts refuses.
std::optional<Ve::Time> TimeAddSec(Ve::Time time, double seconds) {
  const std::optional<Ve::Time> offset = TimeFromDouble(seconds);
  if (!offset) return std::nullopt;
  return Narrow(static_cast<__int128>(time) + *offset);
}

}  // namespace VellCalendar
