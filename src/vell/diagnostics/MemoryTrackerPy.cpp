// `vell.memoryTracker` and `vell.MemoryTracker` for scripts.
#include <Python.h>

#include <string>

#include "PlatformHeapRegistry.h"
#include "ZorMemoryTracker.h"
#include "diagnostics/MemoryTracker.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

// MemoryTracker.cpp defines this pointer but its header does not declare it, so the declaration
// here must match that definition.
extern IRoot* g_memoryTrackerRoot;

namespace {

constexpr char kHeapSizeFailed[] = "Couldn't get heap size";
constexpr size_t kMaxHeaps = 256;

// Heap id to busy bytes; unknownOnly leaves out what the singleton knows.
PyObject* HeapDictionary(bool unknownOnly) {
  uint32_t ids[kMaxHeaps];
  size_t count = PlatformHeapIds(ids, kMaxHeaps);
  // The registry can report more heaps than the array holds. Only the first 256 ids were stored,
  // so reading on would use uninitialised entries.
  if (count > kMaxHeaps) count = kMaxHeaps;
  PyObject* dict = PyDict_New();
  // Testing dict on each pass ends the loop after a failed PyDict_New or a failed insertion. The
  // function then returns null with the Python error already set.
  for (size_t i = 0; dict && i < count; ++i) {
    if (unknownOnly && VeMemoryTracker->IsKnownHeap(ids[i])) continue;
    const int64_t used = PlatformHeapIdUsedBytes(ids[i]);
    // One unreadable heap fails the whole call, so a script never gets a dictionary that silently
    // lacks an entry. HeapWalk, by contrast, skips such a heap.
    if (used < 0) {
      Py_DECREF(dict);
      PyErr_SetString(VellGetExceptionVellStdRuntimeError(), kHeapSizeFailed);
      return nullptr;
    }
    // The cast gives the key the signed 32-bit form that the d3dHeap and customHeap members use,
    // so the two can be compared: id 4294967295 becomes -1.
    PyObject* key = PyLong_FromLongLong(static_cast<int32_t>(ids[i]));
    PyObject* value = PyLong_FromLongLong(used);
    // PyDict_SetItem takes its own references, so both objects are released here whether or not it
    // succeeded. If either could not be created, the insertion is skipped and counted as failed.
    const int stored = key && value ? PyDict_SetItem(dict, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (stored < 0) Py_CLEAR(dict);
  }
  return dict;
}

// The format has no argument codes, so passing any argument raises a TypeError that carries the
// name after the colon. The object it is called on is ignored.
PyObject* PyGetAllHeaps(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetAllHeaps")) return nullptr;
  return HeapDictionary(false);
}

PyObject* PyGetUnknownHeaps(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetUnknownHeaps")) return nullptr;
  return HeapDictionary(true);
}

// Serves both the class method GetCrtHeap and the module function MemoryTrackerGetCrtHeap.
PyObject* PyGetCrtHeap(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetCrtHeap")) return nullptr;
  return PyLong_FromLong(PlatformCrtHeapId());
}

// Takes the address of the pointer, not its value. That address is valid even if this file's
// statics are initialised before MemoryTracker.cpp has filled the pointer.
VellRegisterModuleObject s_object("memoryTracker", &g_memoryTrackerRoot);
VellRegisterClass s_class(VELL_CLASS_REGISTRATION(RootRefLockWR<MemoryTracker>, 0));
VellRegisterModuleFunction s_crtHeap("MemoryTrackerGetCrtHeap", PyGetCrtHeap,
                                     "Returns CRT heap handle\n:rtype: int");

}  // namespace

void MemoryTracker::PySummaryReport(std::string path) {
  SummaryReport(path.c_str());
}

// Goes straight to the allocation tracker; unlike SummaryReport, it reads none of this object's
// members.
void MemoryTracker::PyDumpReportAsText(std::string path) {
  ZorMemoryTrackerDumpText(path.c_str());
}

void MemoryTracker::PyDumpReportAsBinary(std::string path) {
  ZorMemoryTrackerDumpBinary(path.c_str());
}

void MemoryTracker::PyDumpModulesAsText(std::string path) {
  DumpModulesAsText(path.c_str());
}

// A tracker that gives no count yields 0, which a script cannot tell from having no live
// allocations. GetSize does the same.
int64_t MemoryTracker::GetCount() {
  uint32_t count = 0;
  return ZorMemoryTrackerGetCount(count) ? count : 0;
}

int64_t MemoryTracker::GetSize() {
  uint64_t size = 0;
  return ZorMemoryTrackerGetSize(size) ? static_cast<int64_t>(size) : 0;
}

// The flag is global, so the setting holds for the process and not just for the object it was
// called on.
void MemoryTracker::CallstackCaptureEnable(bool enable) {
  ZorMemoryTrackerCaptureCallstacks.store(enable);
}

// A null buffer of capacity 0 asks for the number alone, so this result is not limited to
// kMaxHeaps.
int64_t MemoryTracker::GetHeapCount() {
  return static_cast<int64_t>(PlatformHeapIds(nullptr, 0));
}

// Checks the range before narrowing: 4294967296 would otherwise become 0 and ask about a different
// heap. Out-of-range handles give -1.
int64_t MemoryTracker::GetHeapSize(int64_t heap) {
  return heap < 0 || heap > UINT32_MAX ? -1 : PlatformHeapIdUsedBytes(static_cast<uint32_t>(heap));
}

int64_t MemoryTracker::GetMainProcessHeap() {
  return PlatformProcessHeapId();
}

int64_t MemoryTracker::GetVellHeap() {
  return PlatformAllocatorHeapId();
}

void MemoryTracker::PySetCustomHeapsToLargestHeaps() {
  SetCustomHeapsToLargestHeaps();
}

// The heap handles are plain writable members. A new value takes effect at the next heap walk or
// IsKnownHeap call, and 0 clears the slot.
VELL_DEFINE_CLASS(MemoryTracker, "vell", "MemoryTracker", "") {
  using Ve::EditReadWrite;
  c.Member("d3dHeap1", &MemoryTracker::d3dHeap1, EditReadWrite, "Handle to first D3D heap");
  c.Member("d3dHeap2", &MemoryTracker::d3dHeap2, EditReadWrite, "Handle to second D3D heap");
  c.Member("customHeap1", &MemoryTracker::customHeap1, EditReadWrite,
           "Handle to first custom heap");
  c.Member("customHeap2", &MemoryTracker::customHeap2, EditReadWrite,
           "Handle to second custom heap");
  c.Member("customHeap3", &MemoryTracker::customHeap3, EditReadWrite,
           "Handle to third custom heap");
  // A threshold of 0 turns the log line off.
  c.Member("loggingThreshold", &MemoryTracker::loggingThreshold, EditReadWrite,
           "Threshold for memory logging - whenever any memory stat changes more\nthan this "
           "threshold since last logging, all memory stats are logged out.");
// Builds the call wrapper and the signature from the same member pointer, so the documented
// parameters cannot drift from the bound method.
#define TYPED(name, method, doc)                               \
  c.Method(name, VellTypedMethod<&MemoryTracker::method>, doc, \
           &VellSignatureOf<&MemoryTracker::method>())
  TYPED("SummaryReport", PySummaryReport,
        "Writes a summary of memory use. Its \"Python reported memory\" row, like the\n"
        "\"Vell/Memory/Python\" statistic and the Python figure of the memory log line, counts\n"
        "what the host's Python allocator hooks hold: in a plain python3 it is 0.\n"
        ":param filename: file");
  TYPED("DumpReportAsText", PyDumpReportAsText,
        "Writes the tracked allocations as text\n:param filename: file");
  TYPED("DumpReportAsBinary", PyDumpReportAsBinary,
        "Writes the tracked allocations in binary\n:param filename: file");
  TYPED("DumpModulesAsText", PyDumpModulesAsText,
        "Writes the loaded modules\n:param filename: file");
  TYPED("GetCount", GetCount, "Returns the number of live tracked allocations");
  TYPED("GetSize", GetSize, "Returns the bytes of live tracked allocations");
  TYPED("CallstackCaptureEnable", CallstackCaptureEnable,
        "Switches call-stack capture of new tracked allocations\n:param enable: on or off");
  TYPED("GetHeapCount", GetHeapCount, "Returns the number of heaps of the process");
  TYPED("GetHeapSize", GetHeapSize,
        "Returns the size of a heap, obtained with a heap walk\n:param heap: a heap handle from "
        "the Get...Heap methods of the memory tracker (the graphics engine, Prismal, offers a "
        "function that returns the handle of the heap it created)\n:rtype: int");
  TYPED("GetMainProcessHeap", GetMainProcessHeap, "Returns the process heap handle");
  TYPED("GetVellHeap", GetVellHeap, "Returns the Vell allocator's heap handle");
  TYPED("SetCustomHeapsToLargestHeaps", PySetCustomHeapsToLargestHeaps,
        "Sets the three custom heaps to the three largest heaps");
#undef TYPED
  // These three are registered without a typed wrapper because they already have the Python
  // calling form and parse their own arguments.
  c.Method("GetAllHeaps", PyGetAllHeaps, "Returns a dict of heap handle to used bytes");
  c.Method("GetUnknownHeaps", PyGetUnknownHeaps,
           "Returns a dict of heap handle to used bytes for heaps no known handle names");
  c.Method("GetCrtHeap", PyGetCrtHeap,
           "Returns CRT heap handle; this is likely the same heap as the Vell heap\n:rtype: int");
}
