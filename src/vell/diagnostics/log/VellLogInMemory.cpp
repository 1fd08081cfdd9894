// The in-memory log capture and its Python surface (`vell.logInMemory`).
#include "VellLogInMemory.h"

#include <cstring>

#include "IVellOS.h"
#include "LogBackendSupport.h"
#include "PlatformSystemInfo.h"
#include "diagnostics/VellDiagnostics.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

namespace {

using VellLogInMemoryObject = RootNoLock<VellLogInMemory>;

constexpr char kCapacityTooSmall[] = "capacity must be at least 1";

// Start, Stop and SetThreshold register and unregister this same function pointer, which
// identifies the capture among the log listeners.
void LogToMemory(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char* text) {
  VellLogInMemory::GetInstance().OnLogMessage(channel, type, text);
}

// Returns a new reference. Bytes that are not valid UTF-8 become replacement characters, so one
// damaged message cannot make the whole GetEntries call fail.
PyObject* Text(const char* text) {
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
}

}  // namespace

// Never destroyed: a thread may still log into it while the process exits.
VellLogInMemory& VellLogInMemory::GetInstance() {
  static VellLogInMemoryObject* s_instance = new VellLogInMemoryObject;
  return *s_instance;
}

void VellLogInMemory::Start() {
  if (isActive) return;
  // The ring is emptied and sized before the listener is registered, so the first message already
  // finds slots to write to. Calling Start while active returns above and keeps what was captured.
  Clear();
  ZOR::RegisterLogListener(&LogToMemory, static_cast<uint32_t>(ClampLogThreshold(threshold)), true,
                           1);
  isActive = true;
}

// Leaves the entries in place: they can still be read after stopping, until Clear, a capacity
// change or the next effective Start discards them.
void VellLogInMemory::Stop() {
  ZOR::UnregisterLogListener(&LogToMemory);
  isActive = false;
}

// Old entries are not wiped, only hidden by the zero count. m_ringSize records the size s_entries
// really has; writer and reader use it rather than capacity, which SetCapacity changes a moment
// earlier.
void VellLogInMemory::Clear() {
  ZorMutexScoped lock(s_mutex);
  m_writePosition = 0;
  m_count = 0;
  s_entries.resize(static_cast<size_t>(capacity));
  m_ringSize = capacity;
}

bool VellLogInMemory::SetCapacity(int32_t value) {
  if (value < 1) return false;
  {
    // The scope ends the lock before Clear, which takes the same mutex itself. Changing the
    // capacity therefore also drops everything captured so far.
    ZorMutexScoped lock(s_mutex);
    capacity = value;
  }
  Clear();
  return true;
}

void VellLogInMemory::SetThreshold(int32_t value) {
  // The value is stored as given and reads back unchanged; only the registration uses the clamped
  // one. While inactive, storing is enough because Start applies it.
  threshold = value;
  if (!isActive) return;
  ZOR::UnregisterLogListener(&LogToMemory);
  ZOR::RegisterLogListener(&LogToMemory, static_cast<uint32_t>(ClampLogThreshold(threshold)), true,
                           1);
}

void VellLogInMemory::OnLogMessage(ZorLogChannel_t& channel, ZOR::LogType type, const char* text) {
  const int64_t now = VeOS ? VeOS->GetActualTime() : PlatformSystemTimeAsFileTime();
  ZorMutexScoped lock(s_mutex);
  // Without slots even index 0 would be outside s_entries.
  if (m_ringSize < 1) return;
  Entry& entry = s_entries[static_cast<size_t>(m_writePosition)];
  entry.type = type;
  entry.time = now;
  CopyLogName(entry.facility, channel.facility);
  CopyLogName(entry.object, channel.object);
  CopyLogName(entry.text, text);
  // The position wraps and the count stops at the ring size, so the oldest entry is overwritten.
  // With 3 slots, four messages go to 0, 1, 2 and 0, leaving position 1 and count 3.
  ++m_writePosition;
  if (m_count < m_ringSize) ++m_count;
  if (m_writePosition == m_ringSize) m_writePosition = 0;
}

PyObject* VellLogInMemory::GetEntriesImpl() {
  ZorMutexScoped lock(s_mutex);
  PyObject* list = PyList_New(m_count);
  // Newest first. With 3 slots, position 1 and count 3, the indices are 0, 2, 1: the fourth, third
  // and second message. Adding m_ringSize keeps the dividend from going negative when the position
  // is 0.
  for (int32_t i = 0; list && i < m_count; ++i) {
    const Entry& entry =
        s_entries[static_cast<size_t>((m_ringSize + m_writePosition - i - 1) % m_ringSize)];
    // "N" hands the new strings over to the tuple. If one of them is null the call fails, the
    // partly filled list is released and null is returned with the Python error set.
    PyObject* item = Py_BuildValue("(NNiLN)", Text(entry.facility), Text(entry.object), entry.type,
                                   static_cast<long long>(entry.time), Text(entry.text));
    if (!item) {
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

void VellLogInMemory::SaveOnQuit() {
  // The callback is a plain member that scripts assign, so it may be null or None. Taking the GIL
  // needs a live interpreter, so that is tested first.
  if (!saveOnQuit || !saveLogCallback || saveLogCallback == Py_None || !Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* result = PyObject_CallNoArgs(saveLogCallback);
  Py_XDECREF(result);
  if (!result) PyErr_Clear();  // not reported: the process is ending
  PyGILState_Release(state);
}

void VellLogInMemorySaveOnQuit() {
  VellLogInMemory::GetInstance().SaveOnQuit();
}

// ---- Python surface ----------------------------------------------------------------------

namespace {

VellLogInMemory& Capture() {
  return VellLogInMemory::GetInstance();
}

// Start, Stop and Clear: methods without arguments that return None.
template <void (VellLogInMemory::*Method)()>
PyObject* PyCallWithoutArguments(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  (Capture().*Method)();
  Py_RETURN_NONE;
}

PyObject* PyGetEntries(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCount(args, 0, 0)) return nullptr;
  return Capture().GetEntriesImpl();
}

PyObject* GetIsActive(PyObject*) {
  return PyBool_FromLong(Capture().isActive);
}

PyObject* GetCapacity(PyObject*) {
  return PyLong_FromLong(Capture().capacity);
}

// Setters here return None on success and null on failure. A value below 1 raises ValueError and
// leaves the old capacity and entries untouched.
PyObject* PySetCapacity(PyObject*, PyObject* value) {
  int32_t capacity = 0;
  if (!VellExtractArgumentImpl(value, capacity, 2)) return nullptr;
  if (!Capture().SetCapacity(capacity)) {
    PyErr_SetString(PyExc_ValueError, kCapacityTooSmall);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* GetThreshold(PyObject*) {
  return PyLong_FromLong(Capture().threshold);
}

PyObject* PySetThreshold(PyObject*, PyObject* value) {
  int32_t threshold = 0;
  if (!VellExtractArgumentImpl(value, threshold, 2)) return nullptr;
  Capture().SetThreshold(threshold);
  Py_RETURN_NONE;
}

PyObject* GetSaveOnQuit(PyObject*) {
  return PyBool_FromLong(Capture().saveOnQuit);
}

PyObject* SetSaveOnQuit(PyObject*, PyObject* value) {
  // Converted into a local first, so a failed conversion leaves the stored flag as it was.
  bool flag = false;
  if (!VellExtractArgumentImpl(value, flag, 2)) return nullptr;
  Capture().saveOnQuit = flag;
  Py_RETURN_NONE;
}

// Creates the capture during static initialization. It must stay above s_object, which is given
// this pointer's address: objects in one source file are initialized from top to bottom.
IRoot* s_captureRoot = VellLogInMemory::GetInstance().GetRoot();

VellRegisterClass s_class(Ve::ClassRegistration{
    VellLogInMemory::ClassType_(), &ClassRegistrarNullFactory, Ve::kRegistrationNoModuleType});
VellRegisterModuleObject s_object("logInMemory", &s_captureRoot);

}  // namespace

VELL_DEFINE_CLASS(VellLogInMemory, "vell", "VellLogInMemory",
                  "This class controls logging in memory") {
  using Ve::EditRead;
  using Ve::EditReadWrite;
  c.Method("Start", PyCallWithoutArguments<&VellLogInMemory::Start>,
           "Starts capturing of log messages.");
  c.Method("Stop", PyCallWithoutArguments<&VellLogInMemory::Stop>,
           "Stops capturing of log messages.");
  c.Method("GetEntries", PyGetEntries,
           "Gets a list of log entries captured.\n:rtype: (str, str, int, long, str)");
  c.Method("Clear", PyCallWithoutArguments<&VellLogInMemory::Clear>,
           "Clears any log messages captured.");
  // No setter: scripts change this state only through Start and Stop.
  c.Property("isActive", Ve::VarBool, &GetIsActive, nullptr, EditRead,
             "Returns True if capturing of log messages is enabled.");
  // Assigning even the current value empties the capture, because the setter ends in Clear.
  c.Property("capacity", Ve::VarInt, &GetCapacity, &PySetCapacity, EditReadWrite,
             "Controls how many log messages can be captured.");
  c.Property("threshold", Ve::VarInt, &GetThreshold, &PySetThreshold, EditReadWrite,
             "Controls the severity threshold for capturing log messages.");
  c.Property("saveOnQuit", Ve::VarBool, &GetSaveOnQuit, &SetSaveOnQuit, EditReadWrite,
             "Flag that determines if the in memory logs should be saved out when the user quits.");
  // Bound straight to the field, so no setter checks that the value is callable; a failing call is
  // swallowed in SaveOnQuit.
  c.Member("saveLogCallback", &VellLogInMemory::saveLogCallback, EditReadWrite,
           "Python function that saves out the in memory logs");
}
