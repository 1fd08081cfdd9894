// The tasklet timer: contexts entered and left in pairs, switches reported by the Python pump,
// the timeslice warning record and the `vell.TaskletTimer` script surface.
#include "os/TaskletTimer.h"

#include <cmath>
#include <string>

#include "PyCpp.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "ZorTelemetry.h"
#include "os/VellClock.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

namespace {

ZorLogChannel_t s_timerChannel("vell", "TaskletTimer");

ZorStaticStatisticsEntry& TimesliceWarnings() {
  static auto* entry =
      new ZorStaticStatisticsEntry("Vell/TimesliceWarnings", false, ZorStatisticsType_t::counterLow,
                                   "Count of timeslice warnings issued");
  return *entry;
}

PyObject* NoContext() {
  static PyObject* s_text = PyUnicode_InternFromString("<NO CONTEXT>");
  return Py_NewRef(s_text);
}

// The text of a context for a record; "<bad>" when it has none.
std::string ContextText(PyObject* context) {
  PyCpp::Ref text = PyCpp::Ref::Steal(PyObject_Str(context ? context : Py_None));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return "<bad>";
  }
  return utf8;
}

TaskletTimer* Self(PyObject* self) {
  return static_cast<TaskletTimer*>(VellCall::SelfPart<TaskletTimer>(self));
}

PyObject* PyGetCurrent(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? timer->GetCurrentContext() : nullptr;
}

PyObject* PyGetElapsed(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? PyFloat_FromDouble(timer->GetTimeSinceSwitch()) : nullptr;
}

PyObject* PyEnterTasklet(PyObject* self, PyObject* args) {
  PyObject* context;
  int flag = 0;
  TaskletTimer* timer = Self(self);
  if (!timer || !PyArg_ParseTuple(args, "O|i:EnterTasklet", &context, &flag)) return nullptr;
  return timer->EnterContext(context, flag);
}

PyObject* PyReturnFromTasklet(PyObject* self, PyObject* args) {
  PyObject* context;
  TaskletTimer* timer = Self(self);
  if (!timer || !PyArg_ParseTuple(args, "O:ReturnFromTasklet", &context)) return nullptr;
  timer->ReturnFromTasklet(context);
  Py_RETURN_NONE;
}

PyObject* PyReset(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  if (!timer) return nullptr;
  timer->Reset();
  Py_RETURN_NONE;
}

PyObject* GetTaskletWarnings(PyObject* self) {
  TaskletTimer* timer = Self(self);
  if (!timer) return nullptr;
  if (!timer->taskletWarnings) timer->Reset();
  return Py_XNewRef(timer->taskletWarnings);
}

// Only a dictionary: the warning record reads and writes it as one.
PyObject* SetTaskletWarnings(PyObject* self, PyObject* value) {
  TaskletTimer* timer = Self(self);
  if (!timer) return nullptr;
  if (!value || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "taskletWarnings must be a dict");
    return nullptr;
  }
  Py_SETREF(timer->taskletWarnings, Py_NewRef(value));
  Py_RETURN_NONE;
}

bool TaskletTimerFactory(const Ve::IID& iid, void** out) {
  return VellClassFactory<RootRefLockWR<TaskletTimer>>(iid, out);
}

VellRegisterClass s_class(Ve::ClassRegistration{TaskletTimer::ClassType_(), &TaskletTimerFactory,
                                                0});

}  // namespace

VELL_DEFINE_CLASS(TaskletTimer, "vell", "TaskletTimer", "Accounts tasklet time to contexts") {
  using Ve::EditNotify;
  using Ve::EditReadWrite;
  c.Interface<INotify>();
  c.Member("timesliceWarning", &TaskletTimer::timesliceWarning, EditReadWrite,
           "Max. acceptable timeslice in ms. for tasklet (0=disable).");
  c.Member("active", &TaskletTimer::active, EditReadWrite | EditNotify, "is the timer on or off");
  c.Member("telemetryOn", &TaskletTimer::telemetryOn, EditReadWrite,
           "are we reporting to Telemetry");
  c.Property("taskletWarnings", Ve::VarPyObject, &GetTaskletWarnings, &SetTaskletWarnings,
             EditReadWrite,
             "Dictionary of tasklets that have run over the timeslice warning period.\nThe key is "
             "the context of the tasklet - the value is a tuple of the\ntasklet id and the number "
             "of times the tasklet has run over.");
  c.Method("GetCurrent", PyGetCurrent, "");
  c.Method("GetElapsed", PyGetElapsed, "");
  c.Method("EnterTasklet", PyEnterTasklet, "");
  c.Method("ReturnFromTasklet", PyReturnFromTasklet, "");
  c.Method("Reset", PyReset, "");
}

// The dictionary is made by the first Reset: the timer may be built before the interpreter.
TaskletTimer::TaskletTimer() : m_msPerTick(1000.0 / static_cast<double>(HiResTime().Frequency())) {}

TaskletTimer::~TaskletTimer() {
  Py_CLEAR(taskletWarnings);
  Py_CLEAR(m_current);
  for (auto& [text, name] : m_names) Py_DECREF(name);
}

int64_t TaskletTimer::Now() {
  return static_cast<int64_t>(VellClockSourcesInUse().counter());
}

int32_t TaskletTimer::MillisecondsSince(int64_t then, int64_t now) const {
  return then == 0 ? 0 : static_cast<int32_t>(static_cast<double>(now - then) * m_msPerTick);
}

PyObject* TaskletTimer::GetCurrentContext() {
  return NoContext();
}

float TaskletTimer::GetTimeSinceSwitch() {
  if (m_lastSwitch == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(Now() - m_lastSwitch) * m_msPerTick);
}

void TaskletTimer::MarkSwitchTime() {
  m_lastSwitch = m_checkpoint = Now();
}

bool TaskletTimer::Reset() {
  if (taskletWarnings)
    PyDict_Clear(taskletWarnings);
  else
    taskletWarnings = PyDict_New();
  Py_CLEAR(m_current);
  m_lastSwitch = m_checkpoint = Now();
  return true;
}

bool TaskletTimer::OnMemberChanged(void* member) {
  if (member == &active) Reset();
  return true;
}

void TaskletTimer::EnterZone(PyObject* context) {
  ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire);
  if (!api) return;
  static uint32_t s_site = 0;
  const std::string text = ContextText(context);
  api->enterZone(kZorTelemetryCapturePython, 0, __FILE__, &s_site, __LINE__, "%s", text.c_str());
  ++m_zoneDepth;
}

PyObject* TaskletTimer::EnterContext(PyObject* context, int32_t flag) {
  if (telemetryOn) EnterZone(context);
  m_pendingMark = flag != 0;
  if (timesliceWarning != 0) CheckTimeslice(Now(), "entering", context, m_current);
  PyObject* previous = m_current ? m_current : Py_NewRef(Py_None);
  m_current = Py_NewRef(context);
  return previous;
}

PyObject* TaskletTimer::EnterContextByName(const char* name, int32_t flag) {
  if (!name) name = "(null)";
  auto found = m_names.find(std::string_view(name));
  if (found == m_names.end()) {
    PyObject* text = PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strlen(name)), "replace");
    if (!text) return nullptr;
    PyUnicode_InternInPlace(&text);
    found = m_names.emplace(name, text).first;
  }
  return EnterContext(found->second, flag);
}

bool TaskletTimer::ReturnFromTasklet(PyObject* context) {
  if (telemetryOn && m_zoneDepth > 0) {
    if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire))
      api->leaveZone(kZorTelemetryCapturePython);
    --m_zoneDepth;
  }
  if (m_pendingMark) {
    MarkSwitchTime();
    m_pendingMark = false;
  }
  if (timesliceWarning != 0) CheckTimeslice(Now(), "returning to", context, m_current);
  Py_XSETREF(m_current, context && context != Py_None ? Py_NewRef(context) : nullptr);
  return true;
}

PyObject* TaskletTimer::SwitchAt(int64_t, int64_t now) {
  if (timesliceWarning != 0) CheckTimeslice(now, "switching to", Py_None, m_current);
  m_lastSwitch = m_checkpoint = now;
  PyObject* left = m_current ? m_current : Py_NewRef(Py_None);
  m_current = nullptr;
  return left;
}

bool TaskletTimer::RecordWarning(PyObject* context, int32_t ms) {
  if (!taskletWarnings || !PyDict_Check(taskletWarnings)) return false;
  PyObject* key = context ? context : Py_None;
  int32_t count = 0;
  PyObject* entry = PyDict_GetItemWithError(taskletWarnings, key);
  if (entry && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
    const long recorded = PyLong_AsLong(PyTuple_GET_ITEM(entry, 0));
    if (recorded >= ms) return false;
    count = static_cast<int32_t>(PyLong_AsLong(PyTuple_GET_ITEM(entry, 1)));
  }
  PyErr_Clear();
  PyCpp::Ref value = PyCpp::Ref::Steal(Py_BuildValue("(ii)", ms, count + 1));
  if (!value || PyDict_SetItem(taskletWarnings, key, value.get()) != 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

void TaskletTimer::CheckTimeslice(int64_t now, const char* what, PyObject* newContext,
                                  PyObject* oldContext) {
  if (MillisecondsSince(m_checkpoint, now) < timesliceWarning) return;
  // The record is made with an error pending at most rarely; it must not be lost.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const int32_t ms = MillisecondsSince(m_lastSwitch, now);
  if (RecordWarning(oldContext, ms)) {
    m_checkpoint = now;
    const int32_t order = static_cast<int32_t>(
        std::ceil(std::log2(static_cast<float>(ms) / static_cast<float>(timesliceWarning))));
    const std::string record = "\"time\": " + std::to_string(ms) +
                               ", \"order\": " + std::to_string(order) + ", \"what\": \"" + what +
                               "\", \"new\": \"" + ContextText(newContext) + "\", \"old\": \"" +
                               ContextText(oldContext) + "\"";
    ZOR::LogFuncChannel(s_timerChannel, ZOR::LOGTYPE_WARN, 0, "!! timeslice %s", record.c_str());
    TimesliceWarnings().Inc();
  }
  PyErr_Restore(type, value, traceback);
}
