// `vell.statistics` for scripts: the registry's methods and members, the class descriptions
// and the singleton's registration.
#include <Python.h>

#include <map>

#include "PyCpp.h"
#include "ZorStatistics.h"
#include "ZorTelemetry.h"
#include "diagnostics/PercentileAccumulator.h"
#include "diagnostics/TaskletZones.h"
#include "diagnostics/VellStatistics.h"
#include "diagnostics/VellStatisticsEntry.h"
#include "python/VellBoundMethod.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"

namespace {

// Scripts see these texts as the message of the TypeError that TypeErrorText raises, so each one
// names the method and the kind of object it wants.
constexpr char kRegisterExpects[] = "Register expects a ZorStatisticsEntry";
constexpr char kUnregisterExpects[] = "Unregister expects a ZorStatisticsEntry";
constexpr char kRegisterDerivedExpects[] = "Register expects a ZorDerivedStatisticsEntry";
constexpr char kUnregisterDerivedExpects[] = "Unregister expects a ZorDerivedStatisticsEntry";
constexpr char kStringExpected[] = "string expected";

// Indexed by the numeric value of ZorStatisticsType_t, so the order here has to follow the enum.
// GetDescriptions hands these words to scripts.
constexpr const char* kTypeNames[] = {"counterHigh", "counterLow", "memory", "time"};

// The cast to unsigned lets one comparison reject both ends: a value of 4 and a negative one,
// which turns into a huge index, both give the empty text instead of reading past the table.
const char* TypeName(ZorStatisticsType_t type) {
  const auto index = static_cast<uint32_t>(type);
  return index < 4 ? kTypeNames[index] : "";
}

VellStatistics* RegistryOf(PyObject* self) {
  return VellSelf<VellStatistics>(self);
}

// The object of the one argument when it is a live wrapper, else null (no error set).
IRoot* WrappedArgument(PyObject* args) {
  // The "O" format gives a borrowed reference. The argument tuple keeps the wrapper alive for the
  // length of the call, so the pointer returned here should not be kept beyond it without a lock.
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) {
    // A wrong argument count leaves Python's own error set. It is cleared so that the caller can
    // raise its more precise text, and a wrong count ends up with the same TypeError as a wrong
    // type.
    PyErr_Clear();
    return nullptr;
  }
  return VellIsWrapper(object) ? reinterpret_cast<VellPythonObject*>(object)->mObj : nullptr;
}

// The one argument as a statistic entry of ours, or null.
VellStatisticsEntry* EntryArgument(PyObject* args) {
  // VellPartOf looks the class up by its description and yields the matching part of the object;
  // the static_cast only gives that pointer its type. An object of another class comes out as
  // null.
  IRoot* root = WrappedArgument(args);
  return root ? static_cast<VellStatisticsEntry*>(
                    VellPartOf(root, VellStatisticsEntry::ClassType_()))
              : nullptr;
}

// A wrapped object whose class is also a derived core entry, or null.
ZorDerivedStatisticsEntry* DerivedArgument(PyObject* args) {
  IRoot* root = WrappedArgument(args);
  // The dynamic_cast crosses from IRoot to the core class, which works only when the object's real
  // class inherits from both. Otherwise the result is null and the caller raises its TypeError.
  return root ? dynamic_cast<ZorDerivedStatisticsEntry*>(root) : nullptr;
}

// Returns null, the sign of a raised exception, so that a caller can set the error and leave in
// one statement.
PyObject* TypeErrorText(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return nullptr;
}

// Compares addresses, not names: two entries that share a name still count as different ones. The
// search is linear, which suits a registration call but not a per-frame path.
bool InRegistry(ZorStaticStatisticsEntry* entry) {
  for (ZorStaticStatisticsEntry* registered : ZorStatistics::GetEntryArray()) {
    if (registered == entry) return true;
  }
  return false;
}

// A registered entry that was unregistered goes back in, once.
PyObject* PyRegister(PyObject*, PyObject* args) {
  VellStatisticsEntry* entry = EntryArgument(args);
  if (!entry) return TypeErrorText(kRegisterExpects);
  // Three cases follow. Without a core entry, one is created and registered in a single step; with
  // one that has left the registry, that same entry is put back; with one still in the registry,
  // nothing happens, so calling Register twice does not list it twice.
  ZorStaticStatisticsEntry* existing = entry->m_statsEntry;
  if (!existing) {
    entry->GetOrCreateStatsEntry();
  } else if (!InRegistry(existing)) {
    ZorStatistics::Register(existing);
  }
  Py_RETURN_NONE;
}

PyObject* PyUnregister(PyObject*, PyObject* args) {
  VellStatisticsEntry* entry = EntryArgument(args);
  if (!entry) return TypeErrorText(kUnregisterExpects);
  // The pointer to the core entry stays set after this, which is what lets a later Register put
  // the same entry back instead of creating another. An object that was not registered yet has no
  // core entry and is passed over without an error.
  if (entry->m_statsEntry) ZorStatistics::Unregister(entry->m_statsEntry);
  Py_RETURN_NONE;
}

PyObject* PyRegisterDerived(PyObject*, PyObject* args) {
  ZorDerivedStatisticsEntry* entry = DerivedArgument(args);
  if (!entry) return TypeErrorText(kRegisterDerivedExpects);
  ZorStatistics::RegisterDerived(entry);
  Py_RETURN_NONE;
}

PyObject* PyUnregisterDerived(PyObject*, PyObject* args) {
  ZorDerivedStatisticsEntry* entry = DerivedArgument(args);
  if (!entry) return TypeErrorText(kUnregisterDerivedExpects);
  ZorStatistics::UnregisterDerived(entry);
  Py_RETURN_NONE;
}

PyObject* PyFind(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  ZorStaticStatisticsEntry* found = VellStatistics::FindEntry(name);
  // An unknown name is an ordinary answer, None, and not an exception; GetSingleStat does the
  // same.
  if (!found) Py_RETURN_NONE;
  // Each call makes a new script object, so two calls with one name give two objects that point at
  // the same core entry. A Set through one of them is seen through the other.
  VellStatisticsEntryObject* entry = VellNew<VellStatisticsEntryObject>();
  entry->PointAt(found);
  PyObject* wrapper = VellWrapObjectForPython(entry->GetRoot());
  // Gives up the lock held since creation, after the wrapper has been made. Done any earlier, the
  // object could be gone before Python got hold of it.
  entry->Unlock();
  return wrapper;
}

PyObject* PyGetSingleStat(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  // An empty name fails with the last error logged, as every failing method does.
  if (!*name) return PyThunkLeave(nullptr);
  ZorStaticStatisticsEntry* found = VellStatistics::FindEntry(name);
  if (!found) Py_RETURN_NONE;
  return PyFloat_FromDouble(found->GetValue());
}

// Registered entries, then derived ones.
template <class Visit>
bool ForEachEntry(Visit&& visit) {
  // Both arrays reach the visitor as the base type, so one visitor serves both kinds. The first
  // false ends the whole walk: a failure among the registered entries means that no derived entry
  // is visited.
  for (ZorStaticStatisticsEntry* entry : ZorStatistics::GetEntryArray()) {
    if (!visit(entry)) return false;
  }
  for (ZorDerivedStatisticsEntry* entry : ZorStatistics::GetDerivedEntryArray()) {
    if (!visit(entry)) return false;
  }
  return true;
}

PyObject* PyGetStats(PyObject*, PyObject*) {
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  // A false from the visitor means that a Python call failed and has set its exception. The
  // half-built list is then dropped by its Ref and null goes back to the interpreter.
  const bool ok = ForEachEntry([&](ZorStaticStatisticsEntry* entry) {
    PyCpp::Ref item = PyCpp::Ref::Steal(
        Py_BuildValue("(sdd)", entry->GetName().c_str(), entry->GetValue(), entry->GetPeak()));
    // PyList_Append takes a reference of its own, so the one held by item is released when the
    // visitor returns.
    return item && PyList_Append(list.get(), item.get()) == 0;
  });
  return ok ? list.release() : nullptr;
}

// A dictionary of the entries' pairs; a later entry of a name replaces an earlier one.
template <class Pair>
PyObject* EntryDictionary(Pair&& pair) {
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  const bool ok = ForEachEntry([&](ZorStaticStatisticsEntry* entry) {
    // The callback has to return a new reference or null with an exception set. The dictionary
    // adds its own reference, and the Ref drops this one.
    PyCpp::Ref value = PyCpp::Ref::Steal(pair(entry));
    // Since derived entries come last, a derived entry replaces a registered one of the same name
    // here, while GetStats lists both of them.
    return value && PyDict_SetItemString(dict.get(), entry->GetName().c_str(), value.get()) == 0;
  });
  return ok ? dict.release() : nullptr;
}

PyObject* PyGetValues(PyObject*, PyObject*) {
  return EntryDictionary([](ZorStaticStatisticsEntry* entry) {
    return Py_BuildValue("(dd)", entry->GetValue(), entry->GetPeak());
  });
}

PyObject* PyGetDescriptions(PyObject*, PyObject*) {
  return EntryDictionary([](ZorStaticStatisticsEntry* entry) {
    return Py_BuildValue("(ss)", entry->GetDescription().c_str(), TypeName(entry->GetType()));
  });
}

PyObject* PyResetPeaks(PyObject*, PyObject*) {
  ForEachEntry([](ZorStaticStatisticsEntry* entry) {
    entry->ResetPeak();
    // Returning true for each entry keeps the walk going to the end, so its result needs no check.
    return true;
  });
  Py_RETURN_NONE;
}

PyObject* PyResetDerived(PyObject*, PyObject*) {
  // Walks the derived array alone; the plain registered entries keep their values and peaks.
  for (ZorDerivedStatisticsEntry* entry : ZorStatistics::GetDerivedEntryArray()) {
    entry->Reset();
    entry->ResetPeak();
  }
  Py_RETURN_NONE;
}

// The registry of self and a statistic's name as the first of `count` arguments.
VellStatistics* RegistryAndName(PyObject* self, PyObject* args, int32_t count, std::string& name) {
  VellStatistics* registry = RegistryOf(self);
  // The count is checked before PyTuple_GET_ITEM, which does no bounds check of its own. Null
  // tells the caller to return null at once.
  if (!registry || !VellCheckArgumentCount(args, count, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), name, 0))
    return nullptr;
  return registry;
}

PyObject* PySetAccumulator(PyObject* self, PyObject* args) {
  std::string name;
  VellStatistics* registry = RegistryAndName(self, args, 2, name);
  if (!registry) return nullptr;
  PyObject* value = PyTuple_GET_ITEM(args, 1);
  // None detaches. A name without a record is accepted silently, so a script can detach without
  // asking first.
  if (value == Py_None) {
    auto found = registry->m_accumulators.find(name);
    if (found != registry->m_accumulators.end()) {
      // The pointer is copied out and the record erased before the lock is released, so the map
      // does not hold a pointer to an accumulator that the release may have destroyed.
      IZorStatisticsAccumulator* old = found->second.accumulator;
      registry->m_accumulators.erase(found);
      if (old) old->Unlock();
    }
    Py_RETURN_NONE;
  }
  IRoot* root = VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
  IZorStatisticsAccumulator* accumulator = nullptr;
  // Argument positions count from zero, so the 1 in the error below stands for the second
  // argument.
  if (!root || !root->QueryInterface(IZorStatisticsAccumulator::IID(),
                                     reinterpret_cast<void**>(&accumulator))) {
    VellRaiseArgumentError(1, "IZorStatisticsAccumulator| None");
    return nullptr;
  }
  // The query's lock is the call's own; the record takes a second one.
  if (ZorStaticStatisticsEntry* entry = VellStatistics::FindEntry(name.c_str())) {
    // An existing record is left as it is by try_emplace, and a new one starts with null pointers;
    // the code below then handles a first attachment and a replacement alike.
    auto& record = registry->m_accumulators
                       .try_emplace(name, VellStatistics::AccumulatorRecord{nullptr, nullptr})
                       .first->second;
    accumulator->Lock();
    if (record.accumulator) record.accumulator->Unlock();
    record.accumulator = accumulator;
    record.entry = entry;
  }
  // Runs whether or not the name was found. For an unknown statistic it drops the only lock taken
  // here, no record is made, and the script still gets None.
  accumulator->Unlock();
  Py_RETURN_NONE;
}

PyObject* PyGetAccumulator(PyObject* self, PyObject* args) {
  std::string name;
  VellStatistics* registry = RegistryAndName(self, args, 1, name);
  if (!registry) return nullptr;
  auto found = registry->m_accumulators.find(name);
  // A missing record and a record without an accumulator look the same to a script: None.
  if (found == registry->m_accumulators.end() || !found->second.accumulator) Py_RETURN_NONE;
  return VellWrapObjectForPython(found->second.accumulator);
}

// ---- Telemetry control -------------------------------------------------------------------

PyObject* PySetTelemetryBufferSize(PyObject* self, PyObject* args) {
  VellStatistics* registry = RegistryOf(self);
  if (!registry || !VellCheckArgumentCount(args, 1, 0)) return nullptr;
  int64_t size = 0;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), size, 0)) return nullptr;
  registry->SetTelemetryBufferSize(static_cast<uint32_t>(size));
  Py_RETURN_NONE;
}

PyObject* PyPrimeTelemetry(PyObject*, PyObject*) {
  // The library setting is applied before the prime, which is the step that loads the library.
  VellStatistics::ApplyTelemetryLibrarySetting();
  ZorPrimeTelemetry();
  Py_RETURN_NONE;
}

// The start methods: (address) or (address, seconds), then the request.
PyObject* Start(PyObject* self, PyObject* args, bool timed, int32_t mode) {
  // The three start methods differ only in their argument count and mode. Without a period,
  // seconds stays 0, which means no limit. For a dump, the first argument is the folder to write
  // to, passed along the same way as a server address.
  VellStatistics* registry = RegistryOf(self);
  if (!registry || !VellCheckArgumentCount(args, timed ? 2 : 1, 0)) return nullptr;
  std::string address;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), address, 0)) return nullptr;
  float seconds = 0.0f;
  if (timed && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), seconds, 1)) return nullptr;
  registry->RequestTelemetryStart(address.c_str(), seconds, mode);
  Py_RETURN_NONE;
}

PyObject* PyStartTelemetry(PyObject* self, PyObject* args) {
  return Start(self, args, false, 0);
}
PyObject* PyStartTimedTelemetry(PyObject* self, PyObject* args) {
  return Start(self, args, true, 0);
}
PyObject* PyStartTelemetryDump(PyObject* self, PyObject* args) {
  return Start(self, args, true, kZorTelemetryModeFile);
}

PyObject* PyPauseTelemetry(PyObject*, PyObject*) {
  // Only the shared flag changes here; no call goes to the telemetry library. The
  // isTelemetryPaused property reads the same flag.
  VellStatistics::s_telemetryPaused = true;
  Py_RETURN_NONE;
}

PyObject* PyResumeTelemetry(PyObject*, PyObject*) {
  VellStatistics::s_telemetryPaused = false;
  Py_RETURN_NONE;
}

PyObject* PyStopTelemetry(PyObject* self, PyObject*) {
  VellStatistics* registry = RegistryOf(self);
  if (!registry) return nullptr;
  registry->RequestTelemetryStop();
  Py_RETURN_NONE;
}

PyObject* PySetTimelineSectionName(PyObject*, PyObject* args) {
  // The argument is still checked, so a wrong count or type raises as it would for a working
  // method; a valid name is then ignored.
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  std::string name;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), name, 0)) return nullptr;
  Py_RETURN_NONE;
}

// ---- Zones, time spans and labels --------------------------------------------------------

// Label texts live for the process: interned strings are mortal, so each is kept here.
PyObject* KeptLabels() {
  // Created on first use, not at load time, because a Python set cannot be made before the
  // interpreter runs. Callers get a borrowed pointer.
  static PyObject* s_labels = PySet_New(nullptr);
  return s_labels;
}

// The last label seen: a script opening the same zone again needs no lookups.
PyObject* s_lastLabel = nullptr;
const char* s_lastLabelText = nullptr;

// None gives the empty text, a str its text (kept alive), anything else TypeError.
bool LabelText(PyObject* object, const char** text) {
  // The comparison is by address alone, so it depends on the label set keeping s_lastLabel alive:
  // the address of a freed string could come back as a different string with another text. Before
  // the first label s_lastLabel is null, which matches no real argument.
  if (object == s_lastLabel) [[likely]] {
    *text = s_lastLabelText;
    return true;
  }
  if (object == Py_None) {
    *text = "";
    return true;
  }
  if (!PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, kStringExpected);
    return false;
  }
  // The argument is borrowed, but interning may swap the pointer for an equal string that is
  // already interned and drop a reference to the one passed in. The reference dropped must
  // therefore be ours.
  Py_INCREF(object);
  PyUnicode_InternInPlace(&object);
  PyObject* labels = KeptLabels();
  // PySet_Add returns 0 both for a new label and for one already in the set, so a repeated label
  // is no failure. The UTF-8 text belongs to the string object and lasts as long as that object
  // does.
  const int kept = labels ? PySet_Add(labels, object) : -1;
  *text = kept == 0 ? PyUnicode_AsUTF8(object) : nullptr;
  Py_DECREF(object);  // the set holds it
  // The failing Python call has already set the exception. A string holding a lone surrogate ends
  // here, for example, as it has no UTF-8 form.
  if (!*text) return false;
  // Remembered only after success, and both variables together, so a failed label leaves the
  // earlier pair intact and matching.
  s_lastLabel = object;
  s_lastLabelText = *text;
  return true;
}

PyObject* PyEnterZone(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "O:EnterZone", &object) || !LabelText(object, &name)) return nullptr;
  // The text is passed as a bare pointer, which is why LabelText keeps the strings it hands out.
  TaskletZoneEnter(kZorTelemetryCapturePython, name);
  Py_RETURN_NONE;
}

PyObject* PyLeaveZone(PyObject*, PyObject*) {
  TaskletZoneLeave(kZorTelemetryCapturePython);
  Py_RETURN_NONE;
}

// The bound methods' forms without an argument tuple (zones sit on hot script paths).
PyObject* EnterZoneFast(PyObject*, PyObject* const* args, Py_ssize_t count) {
  const char* name = nullptr;
  // No tuple parser runs on this path, so the count has to be checked by hand before args[0] is
  // read. Apart from that it must behave as PyEnterZone does, since a script cannot tell which of
  // the two it reached.
  if (count != 1) {
    PyErr_Format(PyExc_TypeError, "EnterZone() takes exactly 1 argument (%zd given)", count);
    return nullptr;
  }
  if (!LabelText(args[0], &name)) return nullptr;
  TaskletZoneEnter(kZorTelemetryCapturePython, name);
  Py_RETURN_NONE;
}

PyObject* LeaveZoneFast(PyObject*, PyObject* const*, Py_ssize_t) {
  TaskletZoneLeave(kZorTelemetryCapturePython);
  Py_RETURN_NONE;
}

// The comma expression runs both registrations while the program loads; the bool exists only to
// give them an initializer to run in. Each fast form is registered under its tuple-taking form.
const bool s_fastZones = (VellRegisterFastMethod(PyEnterZone, EnterZoneFast),
                          VellRegisterFastMethod(PyLeaveZone, LeaveZoneFast), true);

PyObject* PyAppendToZone(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "O:AppendToZone", &object) || !LabelText(object, &text))
    return nullptr;
  // A null pointer means that telemetry is not available, and the text is dropped after its type
  // was checked. The acquire load makes what was written before the pointer was published visible
  // here.
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire)) {
    static uint32_t s_site;
    // The script's text goes in as an argument to "%s", not as the format, so a label such as
    // "50%d" is written as it stands.
    api->message(kZorTelemetryCapturePython, 32, __FILE__, &s_site, __LINE__, "%s", text);
  }
  Py_RETURN_NONE;
}

PyObject* PyBeginTimeSpan(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  const char* label = nullptr;
  if (!PyArg_ParseTuple(args, "O:BeginTimeSpan", &object) || !LabelText(object, &label))
    return nullptr;
  // The id is taken even without telemetry, so a script gets a distinct number for each span and
  // can pass it to EndTimeSpan without caring whether anything is recorded.
  const int64_t id = ++VellStatistics::s_timeSpanId;
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire)) {
    static uint32_t s_site, s_labelSite;
    api->beginTimeSpan(kZorTelemetryCapturePython, id, 0, __FILE__, &s_site, __LINE__, label,
                       &s_labelSite);
  }
  return PyLong_FromLongLong(id);
}

PyObject* PyEndTimeSpan(PyObject*, PyObject* args) {
  long long id = 0;
  PyObject* object = nullptr;
  const char* label = nullptr;
  if (!PyArg_ParseTuple(args, "LO:EndTimeSpan", &id, &object) || !LabelText(object, &label))
    return nullptr;
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire)) {
    static uint32_t s_site;
    // The id is what ties this call to its beginTimeSpan, so a script has to pass back the number
    // that BeginTimeSpan returned.
    api->endTimeSpan(kZorTelemetryCapturePython, id, 0, __FILE__, &s_site, __LINE__);
  }
  Py_RETURN_NONE;
}

// ---- Capture -----------------------------------------------------------------------------

PyObject* PyBeginCapture(PyObject* self, PyObject*) {
  VellStatistics* registry = RegistryOf(self);
  if (!registry) return nullptr;
  // Starting again while a capture runs is allowed: it discards the values gathered so far and
  // begins afresh.
  registry->m_capturing = true;
  registry->m_captureSlots.clear();
  registry->m_captureFrames.clear();
  registry->m_capture.clear();
  Py_RETURN_NONE;
}

// The capture by name; it stays until the next BeginCapture.
PyObject* PyEndCapture(PyObject* self, PyObject*) {
  VellStatistics* registry = RegistryOf(self);
  if (!registry) return nullptr;
  // Capturing is switched off first and the flush follows, so that what is still held per frame is
  // in m_capture before it is read below.
  registry->m_capturing = false;
  registry->FlushCapture();
  // Sorts by name, so the dictionary, which keeps insertion order, comes out the same way each
  // time: captures of "b" and "a" are returned as "a", "b". The map borrows names and values from
  // m_capture, which must not change until the loop is done.
  std::map<std::string_view, const VellStatistics::CaptureValues*> ordered;
  for (const auto& [name, values] : registry->m_capture) ordered.emplace(name, &values);
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, values] : ordered) {
    // The list is made at full length with empty slots, one for each captured value, and then
    // filled by index. If an item fails midway, dropping the list is fine, as Python allows for
    // unfilled slots.
    PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(static_cast<Py_ssize_t>(values->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values->size(); ++i) {
      PyObject* item = PyFloat_FromDouble((*values)[i]);
      if (!item) return nullptr;
      // PyList_SET_ITEM takes over the reference to item, so it must not be released here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    // The name is a string_view, which carries a length and promises no terminating zero, so the
    // key is built from the view and not passed as a C string.
    PyCpp::Ref key = PyCpp::Ref::Steal(PyCpp::FromUtf8(name));
    if (!key || PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return nullptr;
  }
  return dict.release();
}

// ---- Members -----------------------------------------------------------------------------

template <bool* Flag>
PyObject* GetFlag(PyObject*) {
  // The flag's address is a template argument, so each property gets a plain function of its own
  // without any stored state. This works only for variables with static storage.
  return PyBool_FromLong(*Flag);
}

PyObject* GetTimeLeft(PyObject*) {
  return PyFloat_FromDouble(VellStatistics::s_telemetrySamplingTimeLeft);
}

PyObject* SetCppCaptureEnabled(PyObject*, PyObject* value) {
  bool enabled = false;
  if (!VellExtractArgumentImpl(value, enabled, 0)) return nullptr;
  // The choice is stored even when telemetry is not loaded, and the property then reads back what
  // was set.
  VellStatistics::s_cppCaptureEnabled = enabled;
  // With telemetry present the mask is changed at once: 3 captures Python and C++ zones, 1 only
  // the Python ones.
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire))
    api->setCaptureMask(enabled ? 3 : 1);
  Py_RETURN_NONE;
}

Ve::FunctionSignature MakeSignature(const char* rtype,
                                    std::initializer_list<const char*> parameters) {
  Ve::FunctionSignature s;
  s.rtype = rtype;
  // The count doubles as the next free index. Nothing here checks it against the size of the
  // parameters array, so a longer signature has to fit what Ve::FunctionSignature provides.
  for (const char* parameter : parameters) s.parameters[s.count++] = parameter;
  return s;
}

// The signatures are static objects because the class description below is given their addresses.
const Ve::FunctionSignature s_setAccumulatorSignature =
    MakeSignature("None", {"basestring", "IZorStatisticsAccumulator| None"});
const Ve::FunctionSignature s_getAccumulatorSignature =
    MakeSignature("IZorStatisticsAccumulator", {"basestring"});
const Ve::FunctionSignature s_bufferSizeSignature = MakeSignature("None", {"int"});
const Ve::FunctionSignature s_serverSignature = MakeSignature("None", {"basestring"});
const Ve::FunctionSignature s_timedSignature = MakeSignature("None", {"basestring", "float"});
const Ve::FunctionSignature s_endCaptureSignature = MakeSignature("dict[str, list[float]]", {});

// The order of these declarations matters, since statics in one source file are initialized from
// top to bottom: the object first, then the pointer to its root, then the registration that is
// handed the address of that pointer.
RootNoLockWR<VellStatistics> s_statistics;
IRoot* s_statisticsRoot = s_statistics.GetRoot();
VellRegisterModuleObject s_object("statistics", &s_statisticsRoot);
VellRegisterClass s_class(VELL_CLASS_REGISTRATION(RootRefLockWR<VellStatistics>, 0));

}  // namespace

// C++ code gets the same object that scripts reach as vell.statistics. It has static storage, so
// callers must not delete it.
VellStatistics* VellGetStatistics() {
  return &s_statistics;
}

// Ties the script names to the functions above. The names and argument orders are what scripts
// depend on, so changing one here breaks its callers even though the C++ still builds.
VELL_DEFINE_CLASS(VellStatistics, "vell", "VellStatistics", "Prismal statistics gathering") {
  using Ve::EditRead;
  using Ve::EditReadWrite;
  using S = VellStatistics;
  c.Property("isTelemetryConnectionRequested", Ve::VarBool,
             &GetFlag<&S::s_telemetryConnectionRequested>, nullptr, EditRead,
             "Is Telemetry connection pending?");
  c.Property("telemetrySamplingTimeLeft", Ve::VarFloat, &GetTimeLeft, nullptr, EditRead,
             "Seconds left to sample with Telemetry.");
  c.Property("isTelemetryConnected", Ve::VarBool, &GetFlag<&S::s_telemetryConnected>, nullptr,
             EditRead, "Is Telemetry connected?");
  c.Property("isTelemetryPaused", Ve::VarBool, &GetFlag<&S::s_telemetryPaused>, nullptr, EditRead,
             "Is Telemetry paused?");
  // The only property here with a setter; the others pass null for it together with EditRead.
  c.Property("isCppCaptureEnabled", Ve::VarBool, &GetFlag<&S::s_cppCaptureEnabled>,
             &SetCppCaptureEnabled, EditReadWrite,
             "When set (the default) both Python and C++ zones are captured; otherwise only "
             "Python zones, which makes captures much smaller");

  c.Method("Register", PyRegister,
           "Registers a statistic entry\n:param entry: statistic entry\n:type entry: "
           "ZorStatisticsEntry");
  c.Method("Unregister", PyUnregister,
           "Unregisters a statistic entry\n:param entry: statistic entry\n:type entry: "
           "ZorStatisticsEntry");
  c.Method("RegisterDerived", PyRegisterDerived, "Registers a derived statistic entry");
  c.Method("UnregisterDerived", PyUnregisterDerived, "Unregisters a derived statistic entry");
  c.Method("Find", PyFind,
           "Finds a statistic by name\n:param name: name of the statistic\n:returns: the "
           "ZorStatisticsEntry for the given name");
  c.Method("GetSingleStat", PyGetSingleStat,
           "Returns the value of one statistic\n:param stat: name of the statistic");
  c.Method("GetStats", PyGetStats, "Returns a list of tuples (name,value,peak)");
  c.Method("GetValues", PyGetValues, "Returns a dict with tuples (value,peak)");
  c.Method("GetDescriptions", PyGetDescriptions, "Returns a dict with tuples (description,type)");
  c.Method("ResetPeaks", PyResetPeaks, "Resets all peak values");
  c.Method("ResetDerived", PyResetDerived, "Resets all derived stats (including peak values).");
  // The signature names the second parameter's type as an accumulator or None, the same wording
  // PySetAccumulator uses in its argument error; keep the two in step.
  c.Method("SetAccumulator", PySetAccumulator,
           "Attaches an accumulator (such as a line graph) to a statistic\n:param name: name of "
           "the statistic\n:param accumulator: the accumulator, or None to detach",
           &s_setAccumulatorSignature);
  c.Method("GetAccumulator", PyGetAccumulator,
           "Returns the accumulator (such as a line graph) attached to a statistic\n:param name: "
           "name of the statistic",
           &s_getAccumulatorSignature);

  c.Method("SetTelemetryBufferSize", PySetTelemetryBufferSize, "Deprecated",
           &s_bufferSizeSignature);
  c.Method("PrimeTelemetry", PyPrimeTelemetry, "Loads the Telemetry library ahead of a start");
  c.Method("StartTelemetry", PyStartTelemetry,
           "Starts Telemetry\n:param server: the network address of the server to connect to "
           "('localhost' reaches a viewer on this machine)",
           &s_serverSignature);
  c.Method("StartTimedTelemetry", PyStartTimedTelemetry,
           "Starts Telemetry for a number of seconds\n:param server: the network address of the "
           "server to connect to\n:param samplePeriod: seconds to sample; 0 means without limit",
           &s_timedSignature);
  // Shares its signature with StartTimedTelemetry because both take a string and a number of
  // seconds.
  c.Method("StartTelemetryDump", PyStartTelemetryDump,
           "Starts a Telemetry dump to disk; it overwrites existing files, cannot run alongside a "
           "connection to a server and is stopped with StopTelemetry\n:param dumpFolder: where "
           "to write\n:param samplePeriod: seconds to sample; 0 means without limit",
           &s_timedSignature);
  c.Method("PauseTelemetry", PyPauseTelemetry, "Pauses Telemetry");
  c.Method("ResumeTelemetry", PyResumeTelemetry, "Resumes Telemetry");
  c.Method("StopTelemetry", PyStopTelemetry, "Stops Telemetry");
  c.Method("SetTimelineSectionName", PySetTimelineSectionName, "Accepted; has no effect",
           &s_serverSignature);
  // The function given here has to remain the one that VellRegisterFastMethod was called with
  // above, because the fast form is registered under it. The same holds for LeaveZone.
  c.Method("EnterZone", PyEnterZone,
           "Enters a Telemetry zone\n:param name: must be static string, such as the name of a "
           "function; every EnterZone needs a matching LeaveZone");
  c.Method("LeaveZone", PyLeaveZone, "Leaves the innermost Telemetry zone");
  c.Method("AppendToZone", PyAppendToZone, "Appends text to the name of the innermost zone");
  c.Method("BeginTimeSpan", PyBeginTimeSpan, "Begins a time span\n:returns: its id");
  c.Method("EndTimeSpan", PyEndTimeSpan, "Ends a time span\n:param id: its id");
  c.Method("BeginCapture", PyBeginCapture, "Starts capturing every statistic once a frame");
  c.Method("EndCapture", PyEndCapture,
           "Ends the capture and returns it: name to the list of per-frame values",
           &s_endCaptureSignature);
}
