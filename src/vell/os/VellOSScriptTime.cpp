// `vell.os` time helpers: the frame's clocks, conversions between time values, floats and
// calendar parts, and the date and time texts. Times are 64-bit counts of 100 ns from 1601.
#include <cerrno>
#include <cstdio>
#include <string>

#include "PlatformLocalTime.h"
#include "PyCpp.h"
#include "os/VellCalendar.h"
#include "os/VellOSScriptMethods.h"

namespace {

// The calendar's refusal: recorded in the error log (as the system's refusal of an invalid
// argument), then raised.
PyObject* RaiseTimeConversionError() {
  // Returns null with the exception set, so callers can use it directly as the failing branch of
  // their return expression.
  errno = EINVAL;
  VeOS->LogError(kVellTimeConversionErrorCode, &VellOS::Clsid(), "%s", kVellTimeConversionError);
  PyErr_SetString(PyExc_ValueError, kVellTimeConversionError);
  return nullptr;
}

// A time argument: an int that fits 64 bits (OverflowError otherwise).
bool TimeOf(PyObject* value, Ve::Time& time) {
  time = PyLong_AsLongLong(value);
  // -1 is a valid time as well as PyLong_AsLongLong's failure value; only a pending exception
  // tells them apart. Callers must return null on false and leave that exception in place.
  return !(time == -1 && PyErr_Occurred());
}

PyObject* TimeResult(Ve::Time time) {
  return PyLong_FromLongLong(time);
}

template <size_t N>
PyObject* ListOfInts(const std::array<int32_t, N>& values) {
  // The new list has N empty slots, and PyList_SET_ITEM fills them without releasing old contents,
  // taking over the reference to item. The list must not reach Python before the loop has filled
  // it. On an early return the Ref frees it, which is allowed with slots still empty.
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(N));
  if (!list) return nullptr;
  for (size_t i = 0; i < N; ++i) {
    PyObject* item = PyLong_FromLong(values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* PyGetTime(PyObject*, PyObject* args) {
  int32_t timeType = 0;
  if (!PyArg_ParseTuple(args, "|i:GetTime", &timeType)) return nullptr;
  // Zero or no argument gives the time stored for the frame, which stays the same between calls
  // until ComputeTimeValues or SetTime writes it. Another value reads the running clock.
  return TimeResult(timeType == 0 ? VellOSInstance().wallclockTime : VeOS->GetActualTime());
}

PyObject* PyGetWallclockTime(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetWallclockTime")) return nullptr;
  return TimeResult(VellOSInstance().wallclockTime);
}

PyObject* PyGetWallclockTimeNow(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetWallclockTimeNow")) return nullptr;
  return TimeResult(VeOS->GetActualTime());
}

PyObject* PyGetSimTime(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetSimTime")) return nullptr;
  // ComputeTimeValues advances this by the smoothed delta, and SetTime moves it by the jump scaled
  // with simDilation.
  return TimeResult(VellOSInstance().simTime);
}

PyObject* PyGetCycles(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetCycles")) return nullptr;
  // The count means nothing without the frequency, so both are returned together: cycles divided
  // by frequency gives seconds. The casts match the "L" format, which reads long long from the
  // variadic arguments.
  return Py_BuildValue("(LL)", static_cast<long long>(VellOSInstance().CycleTimer().GetCycles()),
                       static_cast<long long>(VeTimer::GetFreq()));
}

PyObject* PySetTime(PyObject*, PyObject* args) {
  PyObject* value;
  Ve::Time time;
  // The order matters: value is set only once parsing has succeeded. "O!" with PyLong_Type also
  // lets subclasses through, bool among them.
  if (!PyArg_ParseTuple(args, "O!:SetTime", &PyLong_Type, &value) || !TimeOf(value, time))
    return nullptr;
  // Zero does not set the time to 1601: SetTime takes it as a request to use the system clock.
  VellOSInstance().SetTime(time);
  Py_RETURN_NONE;
}

// Two time arguments; the second stays as it is when the format lets it out.
bool TwoTimes(PyObject* args, const char* format, Ve::Time& t1, Ve::Time& t2) {
  // Stays null when an optional second argument is left out, which is how the return below knows
  // to leave t2 alone.
  PyObject *first, *second = nullptr;
  // Four pointers are passed, so the format must hold exactly two "O!" units, as "O!O!" and
  // "O!|O!" do.
  if (!PyArg_ParseTuple(args, format, &PyLong_Type, &first, &PyLong_Type, &second)) return false;
  return TimeOf(first, t1) && (!second || TimeOf(second, t2));
}

// Diff is a template argument, so each Python method gets its own instance and only the format,
// which carries the method's name for error messages, is passed at run time.
template <int64_t (*Diff)(Ve::Time, Ve::Time)>
PyObject* TimeDiffMethod(PyObject*, PyObject* args, const char* format) {
  Ve::Time t1 = 0, t2 = 0;
  if (!TwoTimes(args, format, t1, t2)) return nullptr;
  return PyLong_FromLongLong(Diff(t1, t2));
}

PyObject* PyTimeDiffInMs(PyObject* self, PyObject* args) {
  return TimeDiffMethod<&VellCalendar::TimeDiffInMs>(self, args, "O!O!:TimeDiffInMs");
}

PyObject* PyTimeDiffInUs(PyObject* self, PyObject* args) {
  return TimeDiffMethod<&VellCalendar::TimeDiffInUs>(self, args, "O!O!:TimeDiffInUs");
}

PyObject* PyTimeFromDouble(PyObject*, PyObject* args) {
  double seconds;
  if (!PyArg_ParseTuple(args, "d:TimeFromDouble", &seconds)) return nullptr;
  const std::optional<Ve::Time> time = VellCalendar::TimeFromDouble(seconds);
  // The test is on the optional and not on the time in it, since 0 is a valid time. An empty one
  // means the calendar refused the value.
  return time ? TimeResult(*time) : RaiseTimeConversionError();
}

PyObject* PyTimeAsDouble(PyObject*, PyObject* args) {
  PyObject* value;
  Ve::Time time;
  if (!PyArg_ParseTuple(args, "O!:TimeAsDouble", &PyLong_Type, &value) || !TimeOf(value, time))
    return nullptr;
  return PyFloat_FromDouble(TimeAsDouble(time));
}

PyObject* PyTimeAddSec(PyObject*, PyObject* args) {
  PyObject* value;
  double seconds;
  Ve::Time time;
  // "d" also takes an int for the seconds. TimeOf runs last because it needs the value that
  // parsing delivers.
  if (!PyArg_ParseTuple(args, "O!d:TimeAddSec", &PyLong_Type, &value, &seconds) ||
      !TimeOf(value, time))
    return nullptr;
  const std::optional<Ve::Time> sum = VellCalendar::TimeAddSec(time, seconds);
  return sum ? TimeResult(*sum) : RaiseTimeConversionError();
}

PyObject* PyGetTimeParts(PyObject*, PyObject* args) {
  PyObject* value;
  Ve::Time time;
  if (!PyArg_ParseTuple(args, "O!:GetTimeParts", &PyLong_Type, &value) || !TimeOf(value, time))
    return nullptr;
  const std::optional<VellTimeParts> parts = VellCalendar::GetTimeParts(time);
  // Eight numbers, in the order PyFormatUTC unpacks them: year, month, weekday, day, hour, minute,
  // second, milliseconds. GetTimeFromParts takes no weekday, so the third must be dropped before
  // handing them back to it.
  return parts ? ListOfInts(*parts) : RaiseTimeConversionError();
}

PyObject* PyGetTimeFromParts(PyObject*, PyObject* args) {
  int32_t year, month, day, hour, minute, second, milliseconds;
  if (!PyArg_ParseTuple(args, "iiiiiii:GetTimeFromParts", &year, &month, &day, &hour, &minute,
                        &second, &milliseconds))
    return nullptr;
  // No range is checked here. Parts that the calendar refuses come back as an empty optional and
  // raise ValueError.
  const std::optional<Ve::Time> time =
      VellCalendar::GetTimeFromParts(year, month, day, hour, minute, second, milliseconds);
  return time ? TimeResult(*time) : RaiseTimeConversionError();
}

PyObject* PyTimeDiffAsParts(PyObject*, PyObject* args) {
  // t2 starts as the frame's time and keeps it when the second argument is left out. t1 needs no
  // start value, because it is read only after TwoTimes has succeeded and so has written it.
  Ve::Time t1, t2 = VellOSInstance().wallclockTime;
  if (!TwoTimes(args, "O!|O!:TimeDiffAsParts", t1, t2)) return nullptr;
  const std::optional<VellTimeDiffParts> parts = VellCalendar::TimeDiffAsParts(t1, t2);
  return parts ? ListOfInts(*parts) : RaiseTimeConversionError();
}

// The weekday from the calendar parts indexes this table directly, so Sunday must stay at 0.
// Months count from 1 and are looked up with month - 1.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

// The time moved to the local clock of that moment; empty when it cannot be placed.
std::optional<Ve::Time> LocalTime(Ve::Time time) {
  // Integer division rounds towards zero, but times before 1601 need rounding down. At 10,000,000
  // units a second, -15,000,000 gives -1 with a negative remainder, so it is corrected to -2.
  // Without this the offset would be asked for a moment up to a second late.
  int64_t seconds = time / kVellTimeUnitsPerSecond;
  if (time % kVellTimeUnitsPerSecond < 0) --seconds;
  int64_t offset = 0;
  // Both terms are seconds counted from 1601, so their difference is seconds from the Unix epoch,
  // negative before 1970.
  if (!PlatformLocalTimeOffset(seconds - kVellUnixEpochAsTime / kVellTimeUnitsPerSecond, offset))
    return std::nullopt;
  // The offset may carry a time near the limits out of the calendar's range; the sum is then empty
  // and the caller shows its error text.
  return VellCalendar::TimeAddSec(time, static_cast<double>(offset));
}

// Short date "MM/dd/yyyy", long date "dddd, dd MMMM yyyy" and time "HH:mm:ss", in English
// whatever the locale; "[error]" for each when the time has no calendar date.
PyObject* PyFormatUTC(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  int32_t local = 1;
  Ve::Time time = VellOSInstance().wallclockTime;
  // Both arguments are optional, but they are positional: choosing UTC means giving the time as
  // well. Without a time, the frame's one is used.
  if (!PyArg_ParseTuple(args, "|O!i:FormatUTC", &PyLong_Type, &value, &local) ||
      (value && !TimeOf(value, time)))
    return nullptr;
  const std::optional<Ve::Time> shown = local ? LocalTime(time) : std::optional<Ve::Time>(time);
  // A failed shift to local time and a time the calendar refuses both end as empty parts. Unlike
  // the other conversions, neither raises; the preset texts below are returned.
  const std::optional<VellTimeParts> parts =
      shown ? VellCalendar::GetTimeParts(*shown) : std::nullopt;
  std::string texts[3] = {"[error]", "[error]", "[error]"};
  if (parts) {
    const auto& [year, month, weekday, day, hour, minute, second, ms] = *parts;
    // The longest names fit easily: "Wednesday, 30 September 2020" has 28 characters. The buffer
    // is reused, so each text is copied out before the next is written.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d", month, day, year);
    texts[0] = buffer;
    // Weekday 4, day 1, month 1 and year 1970 give "Thursday, 01 January 1970".
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d", kDayNames[weekday], day,
                  kMonthNames[month - 1], year);
    texts[1] = buffer;
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hour, minute, second);
    texts[2] = buffer;
  }
  return Py_BuildValue("[sss]", texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
}

// The arguments are not parsed, so a call with the wrong number of them raises this same
// RuntimeError and not a TypeError.
PyObject* PyGetCpuTime(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_RuntimeError, "GetCpuTime no longer supported");
  return nullptr;
}

}  // namespace

void VellOSAddTimeMethods(Ve::ClassBuilder<VellOS>& c) {
  // The name given here is what scripts call; the one after the colon in the function's parse
  // format is what argument errors show. A rename has to change both.
  c.Method("GetTime", PyGetTime,
           "DEPRECATED!\nReturns world time\n:param timeType: zero for \"wallclock\" time and "
           "non-zero for \"wallclock\" time now\n:type timeType: Optional[int]\n:rtype: long");
  c.Method("GetWallclockTime", PyGetWallclockTime,
           "Returns real world time, as you would see on a clock on a wall, from the beginning "
           "of the frame\n:rtype: long");
  c.Method("GetWallclockTimeNow", PyGetWallclockTimeNow,
           "Returns real world time, as you would see on a clock on a wall, right now\n:rtype: "
           "long");
  c.Method("GetSimTime", PyGetSimTime, "Returns the current simulation time\n:rtype: long");
  c.Method("GetCycles", PyGetCycles,
           "Returns a tuple of number of cpu cycles and cpu frequency.\n:rtype: (long, long)");
  c.Method("SetTime", PySetTime,
           "Sets world time\n:param time: new time\n:type time: long\n:rtype: None");
  c.Method("TimeDiffInMs", PyTimeDiffInMs,
           "Returns time diff in ms.\n:param t1: first time\n:type t1: long\n:param t2: second "
           "time\n:type t2: long\n:rtype: int | long");
  c.Method("TimeDiffInUs", PyTimeDiffInUs,
           "Returns time diff in microsecs.\n:param t1: first time\n:type t1: long\n:param t2: "
           "second time\n:type t2: long\n:rtype: int | long");
  c.Method("TimeFromDouble", PyTimeFromDouble,
           "Converts double time to UTC time.\n:param time: double time\n:type time: "
           "float\n:rtype: long");
  c.Method("TimeAsDouble", PyTimeAsDouble,
           "Converts UTC time to double time.\n:param time: UTC time\n:type time: long\n:rtype: "
           "double");
  c.Method("TimeAddSec", PyTimeAddSec,
           "Returns UTC time plus double secs.\n:param time: UTC time\n:type time: long\n:param "
           "secs: seconds\n:type secs: float\n:rtype: long");
  c.Method("GetTimeParts", PyGetTimeParts,
           "Returns list of time parts\n:param time: UTC time\n:type time: long\n:rtype: (int, "
           "int, int, int, int, int, int)");
  c.Method("GetTimeFromParts", PyGetTimeFromParts,
           "Returns UTC time from parts\n:param year:\n:type year: int\n:param month:\n:type "
           "month: int\n:param day:\n:type day: int\n:param hour:\n:type hour: int\n:param "
           "minute:\n:type minute: int\n:param second:\n:type second: int\n:param "
           "milliseconds:\n:type milliseconds: int\n:rtype: long\n");
  c.Method("TimeDiffAsParts", PyTimeDiffAsParts,
           "Takes in two times and returns a list specifying the number of years, months, days, "
           "hours, minutes, seconds, ms\n:param t1: first time\n:type t1: long\n:param t2: "
           "second time\n:type t2: long\n:rtype: (int, int, int, int, int, int, int)");
  c.Method("FormatUTC", PyFormatUTC,
           "Returns UTC time as string\n:param time: UTC time\n:type time: long\n:param "
           "localtime: use local or UTC time\n:type localtime: Optional[int]\n:rtype: list[str]");
  c.Method("GetCpuTime", PyGetCpuTime,
           "DEPRECATED!\nReturns CPU clock values\n:raises RuntimeError: always!");
}
