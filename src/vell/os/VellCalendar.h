// Calendar arithmetic behind the OS object's time helpers: time values (100-ns units from
// 1 January 1601 UTC) to and from their Gregorian parts, differences and second offsets.
// Our own arithmetic, so every date of the years 1601 to 30827 converts alike (the C
// library's calendar functions stop short of that range). A refusal is an empty result: the
// caller records kVellTimeConversionError with kVellTimeConversionErrorCode and raises.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "VellTime.h"
#include "ZorExport.h"

inline constexpr char kVellTimeConversionError[] = "Couldn't convert time.";
inline constexpr int32_t kVellTimeConversionErrorCode = -2;

inline constexpr int32_t kVellCalendarFirstYear = 1601;
inline constexpr int32_t kVellCalendarLastYear = 30827;

// Year, month (1-12), day of week (0 = Sunday), day (1-31), hour, minute, second, milliseconds.
using VellTimeParts = std::array<int32_t, 8>;
// Years, months, days, hours, minutes, seconds, milliseconds.
using VellTimeDiffParts = std::array<int32_t, 7>;

namespace VellCalendar {

// Refuses a negative time and one past the last day of kVellCalendarLastYear.
ZOR_API std::optional<VellTimeParts> GetTimeParts(Ve::Time time);
// Refuses parts outside the calendar: years outside 1601-30827, a day the month does not have
// (29 February in a common year), hours, minutes, seconds or milliseconds out of range.
ZOR_API std::optional<Ve::Time> GetTimeFromParts(int32_t year, int32_t month, int32_t day,
                                                 int32_t hour, int32_t minute, int32_t second,
                                                 int32_t milliseconds);
// The parts of t2 - t1 less those of the time 0 (so one day and two hours is
// [0, 0, 1, 2, 0, 0, 0]); refuses t2 earlier than t1 and differences the calendar cannot hold.
ZOR_API std::optional<VellTimeDiffParts> TimeDiffAsParts(Ve::Time t1, Ve::Time t2);
// (t2 - t1) in whole milliseconds or microseconds, truncated toward zero; exact for any two
// times (the difference is taken in 128 bits).
ZOR_API int64_t TimeDiffInMs(Ve::Time t1, Ve::Time t2);
ZOR_API int64_t TimeDiffInUs(Ve::Time t1, Ve::Time t2);
// Whole seconds x 10,000,000 plus the truncated fraction; refuses NaN, infinities and results
// beyond 64 bits.
ZOR_API std::optional<Ve::Time> TimeFromDouble(double seconds);
// time + TimeFromDouble(seconds), refused as TimeFromDouble is and when the sum leaves 64 bits.
ZOR_API std::optional<Ve::Time> TimeAddSec(Ve::Time time, double seconds);

}  // namespace VellCalendar
