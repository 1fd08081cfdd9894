// vell.win32's memory, process and system figures, the session notifications, the clipboard
// and the argument-parsing test.

#include <string>

#include "PlatformClipboard.h"
#include "PlatformGlobalMemoryStatus.h"
#include "PlatformLastError.h"
#include "PlatformProcFile.h"
#include "PlatformProcessMemoryInfo.h"
#include "PlatformSystemInfo.h"
#include "PyCpp.h"
#include "platform/VellWin32.h"
#include "platform/VellWin32Functions.h"

namespace {

// Serves Python with system and process figures, mostly as dicts, and with clipboard access. The
// dict builders fill their results in two ways: SetAll gives up at the first failed item, and the
// caller then returns the exception, while SetOrSkip drops the item and carries on. Calls that
// have no counterpart here still check their arguments before they raise. The clipboard functions
// share formats 1 and 13, and each reader falls back to the other format when its own is absent.
constexpr uint32_t kErrorModNotFound = 126;
constexpr int32_t kClipboardText = 1;
constexpr int32_t kClipboardUnicode = 13;

// Items of one kind of dict value, added in order; the first failure ends the dict.
template <class T, PyObject* (*Make)(T)>
bool SetAll(PyObject* dict, std::initializer_list<std::pair<const char*, T>> items) {
  for (const auto& [key, value] : items) {
    // The dict takes its own reference, so this one is dropped at the end of each round. On
    // failure the Python exception stays set for the caller to return.
    PyCpp::Ref object = PyCpp::Ref::Steal(Make(value));
    if (!object || PyDict_SetItemString(dict, key, object.get()) < 0) return false;
  }
  return true;
}
// Unsigned items keep figures of 2^63 and above positive; through the signed form they would turn
// negative.
constexpr auto SetUnsigned = SetAll<unsigned long long, PyLong_FromUnsignedLongLong>;
constexpr auto SetSigned = SetAll<long long, PyLong_FromLongLong>;

// A code with no case, such as 1, gives the UNKNOWN name and no error.
const char* ArchitectureName(uint32_t code) {
  switch (code) {
    case 0:
      return "PROCESSOR_ARCHITECTURE_INTEL";
    case 2:
      return "PROCESSOR_ARCHITECTURE_ALPHA";
    case 3:
      return "PROCESSOR_ARCHITECTURE_PPC";
    case 6:
      return "PROCESSOR_ARCHITECTURE_IA64";
    case 9:
      return "PROCESSOR_ARCHITECTURE_AMD64";
    case 10:
      return "PROCESSOR_ARCHITECTURE_IA32_ON_WIN64";
    default:
      return "PROCESSOR_ARCHITECTURE_UNKNOWN";
  }
}

// A value that cannot be made is left out of the dict.
void SetOrSkip(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the caller's reference to value, which may be null when its making failed. The
  // error is cleared because returning a dict with an exception still set would itself be an error
  // in Python.
  if (!value || PyDict_SetItemString(dict, key, value) < 0) PyErr_Clear();
  Py_XDECREF(value);
}

// Both public callers get the same figures; format differs in the function name shown in argument
// errors. It must hold no conversions before the colon, since no output pointers are passed.
PyObject* SystemInfo(PyObject* args, const char* format) {
  if (!PyArg_ParseTuple(args, format)) return nullptr;
  const PlatformProcessorFacts cpu = PlatformReadProcessorFacts();
  const PlatformAddressSpace space = PlatformReadAddressSpace();
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  SetOrSkip(dict.get(), "ProcessorArchitecture",
            PyUnicode_FromString(ArchitectureName(cpu.architecture)));
  SetOrSkip(dict.get(), "ProcessorLevel", PyLong_FromLong(cpu.family));
  SetOrSkip(dict.get(), "ProcessorRevision", PyLong_FromLong(cpu.revision));
  SetOrSkip(dict.get(), "PageSize", PyLong_FromUnsignedLong(space.pageSize));
  SetOrSkip(dict.get(), "MinimumApplicationAddress",
            PyLong_FromUnsignedLongLong(space.minimumAddress));
  SetOrSkip(dict.get(), "MaximumApplicationAddress",
            PyLong_FromUnsignedLongLong(space.maximumAddress));
  SetOrSkip(dict.get(), "ActiveProcessorMask", PyLong_FromUnsignedLongLong(space.affinityMask));
  SetOrSkip(dict.get(), "NumberOfProcessors", PyLong_FromLong(cpu.onlineCount));
  // The page size is reported a second time here, so PageSize and AllocationGranularity are equal.
  SetOrSkip(dict.get(), "AllocationGranularity", PyLong_FromUnsignedLong(space.pageSize));
  return dict.release();
}

// UTF-16LE of a text block (up to its NUL) as UTF-8, and back.
PyObject* DecodeUtf16Block(const std::string& block) {
  // Counts 16-bit units up to the first whose two bytes are both zero; one zero byte is normal, as
  // in 41 00 for "A". The block 41 00 42 00 00 00 gives 2 units, so 4 bytes are decoded. An odd
  // last byte is never read as half a unit.
  size_t units = 0;
  while (units * 2 + 1 < block.size() && (block[units * 2] || block[units * 2 + 1])) ++units;
  // -1 fixes little-endian order, so a leading byte order mark is kept as a character and not used
  // to choose the order. "surrogatepass" lets through lone surrogates, which PySetClipboardData
  // can store.
  int order = -1;
  return PyUnicode_DecodeUTF16(block.data(), static_cast<Py_ssize_t>(units * 2), "surrogatepass",
                               &order);
}

// c_str drops the known length, so the text ends at the first NUL even if the block goes on.
PyObject* TextBeforeNul(const std::string& block) {
  return PyCpp::FromUtf8(std::string_view(block.c_str()));
}

}  // namespace

PyObject* PyGlobalMemoryStatus(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GlobalMemoryStatus")) return nullptr;
  PlatformMemoryStatus s;
  if (!PlatformGlobalMemoryStatus(s)) {
    // errno is taken over at once, before a later call can change it.
    PlatformSetLastErrorFromErrno(errno);
    return RaiseWin32Error("GlobalMemoryStatusEx", 0);
  }
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  // The chain stops at the first failure, a null dict included, with the exception already set.
  if (!dict || !SetSigned(dict.get(), {{"MemoryLoad", s.memoryLoad}}) ||
      !SetUnsigned(dict.get(), {{"TotalPhys", s.totalPhys},
                                {"AvailPhys", s.availPhys},
                                {"TotalPageFile", s.totalPageFile},
                                {"AvailPageFile", s.availPageFile},
                                {"TotalVirtual", s.totalVirtual},
                                {"AvailVirtual", s.availVirtual},
                                {"AvailExtendedVirtual", 0}}))
    return nullptr;
  return dict.release();
}

PyObject* PyGetProcessMemoryInfo(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetProcessMemoryInfo")) return nullptr;
  PlatformProcessMemoryInfo m;
  PlatformReadProcessMemoryInfo(m);
  // These figures leave as signed numbers, unlike those of PyGlobalMemoryStatus, so each uint64_t
  // is converted for SetSigned.
  const auto figure = [](uint64_t value) { return static_cast<long long>(value); };
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  // The four quota keys are constant zeros; they are present so that a caller can read them
  // without a KeyError.
  if (!dict || !SetSigned(dict.get(), {{"PageFaultCount", figure(m.pageFaultCount)},
                                       {"PeakWorkingSetSize", figure(m.peakWorkingSetSize)},
                                       {"WorkingSetSize", figure(m.workingSetSize)},
                                       {"QuotaPeakPagedPoolUsage", 0},
                                       {"QuotaPagedPoolUsage", 0},
                                       {"QuotaPeakNonPagedPoolUsage", 0},
                                       {"QuotaNonPagedPoolUsage", 0},
                                       {"PagefileUsage", figure(m.pagefileUsage)},
                                       {"PeakPagefileUsage", figure(m.peakPagefileUsage)}}))
    return nullptr;
  return dict.release();
}

PyObject* PyGetProcessWorkingSetSize(PyObject*, PyObject* args) {
  // The check comes first, so a call with arguments gets a TypeError and not the "not available"
  // result.
  if (!PyArg_ParseTuple(args, ":GetProcessWorkingSetSize")) return nullptr;
  return VellWin32NotAvailable();
}

PyObject* PySetProcessWorkingSetSize(PyObject*, PyObject* args) {
  Py_ssize_t minimum = -1, maximum = -1;
  // The two limits are parsed for their types alone; a correct call ends in the same result as the
  // getter.
  if (!PyArg_ParseTuple(args, "|nn:SetProcessWorkingSetSize", &minimum, &maximum)) return nullptr;
  return VellWin32NotAvailable();
}

PyObject* PyGetProcessIoCounters(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetProcessIoCounters")) return nullptr;
  std::string io;
  uint64_t reads = 0, writes = 0, readBytes = 0, writtenBytes = 0;
  // All four counters must be found: if one line is missing, the call reports "not available" and
  // gives no partial dict. The syscr and syscw lines count calls, while rchar and wchar count the
  // bytes those calls moved, whether or not a disk was touched.
  if (!PlatformReadSmallFile("/proc/self/io", io) || !PlatformFindLineNumber(io, "syscr:", reads) ||
      !PlatformFindLineNumber(io, "syscw:", writes) ||
      !PlatformFindLineNumber(io, "rchar:", readBytes) ||
      !PlatformFindLineNumber(io, "wchar:", writtenBytes))
    return VellWin32NotAvailable();
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict || !SetUnsigned(dict.get(), {{"ReadOperationCount", reads},
                                         {"WriteOperationCount", writes},
                                         {"OtherOperationCount", 0},
                                         {"ReadTransferCount", readBytes},
                                         {"WriteTransferCount", writtenBytes},
                                         {"OtherTransferCount", 0}}))
    return nullptr;
  return dict.release();
}

PyObject* PyGetSystemTimeAsFileTime(PyObject*, PyObject* args) {
  // The common call has no arguments and needs no parsing: the clock is read in ~20 ns.
  if (PyTuple_GET_SIZE(args) != 0 && !PyArg_ParseTuple(args, ":GetSystemTimeAsFileTime"))
    return nullptr;
  return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(PlatformSystemTimeAsFileTime()));
}

PyObject* PyGetSystemInfo(PyObject*, PyObject* args) {
  return SystemInfo(args, ":GetSystemInfo");
}

PyObject* PyGetNativeSystemInfo(PyObject*, PyObject* args) {
  return SystemInfo(args, ":GetNativeSystemInfo");
}

PyObject* PyWTSRegisterSessionNotification(PyObject*, PyObject* args) {
  int32_t window = 0, flags = 0;
  if (!PyArg_ParseTuple(args, "ii", &window, &flags)) return nullptr;
  // Correct arguments still end in error 126, as if the library that holds the function could not
  // be loaded.
  return RaiseWin32Error("WTSRegisterSessionNotification could not be loaded", kErrorModNotFound);
}

PyObject* PyWTSUnRegisterSessionNotification(PyObject*, PyObject* args) {
  int32_t window = 0;
  if (!PyArg_ParseTuple(args, "i", &window)) return nullptr;
  return RaiseWin32Error("WTSUnRegisterSessionNotification could not be loaded", kErrorModNotFound);
}

PyObject* PyTest(PyObject*, PyObject* args) {
  PyObject *a = nullptr, *b = Py_None, *c = Py_None, *d = Py_None, *e = Py_False;
  // The parentheses demand nested tuples: (OO) takes a pair for c and d, and (O) a one-item tuple
  // for e. The objects are borrowed from args, and Py_BuildValue adds its own references. A call
  // with just 1 returns (1, None, (None, None), (False,)).
  if (!PyArg_ParseTuple(args, "O|O(OO)(O)", &a, &b, &c, &d, &e)) return nullptr;
  return Py_BuildValue("(OO(OO)(O))", a, b, c, d, e);
}

PyObject* PyGetClipboardData(PyObject*, PyObject* args) {
  int32_t format = kClipboardText;
  if (!PyArg_ParseTuple(args, "|i", &format)) return nullptr;
  // Format 1 comes back as str, cut at its NUL. Other formats come back as bytes, the whole block
  // with any terminator, so asking for 13 here gives raw UTF-16 and not text.
  if (const auto block = PlatformClipboardGet(static_cast<uint32_t>(format)))
    return format == kClipboardText ? TextBeforeNul(*block)
                                    : PyBytes_FromStringAndSize(block->data(), block->size());
  // Text is made from the unicode block, as the system does.
  if (format == kClipboardText)
    if (const auto wide = PlatformClipboardGet(kClipboardUnicode)) return DecodeUtf16Block(*wide);
  // No data in a usable format is an ordinary result, not an error.
  Py_RETURN_NONE;
}

PyObject* PyGetClipboardUnicode(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, "")) return nullptr;
  // The unicode block is preferred; the 8-bit text is read when there is none.
  if (const auto wide = PlatformClipboardGet(kClipboardUnicode)) return DecodeUtf16Block(*wide);
  if (const auto text = PlatformClipboardGet(kClipboardText)) return TextBeforeNul(*text);
  Py_RETURN_NONE;
}

PyObject* PySetClipboardData(PyObject*, PyObject* args) {
  PyObject* value;
  int32_t format = kClipboardText;
  if (!PyArg_ParseTuple(args, "O|i", &value, &format)) return nullptr;
  // Bytes are stored unconverted under the caller's format, with one NUL added. They are copied
  // first because the block must outlive the Python object.
  if (PyBytes_Check(value)) {
    std::string block(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    block.push_back('\0');
    PlatformClipboardSet(static_cast<uint32_t>(format), std::move(block));
    Py_RETURN_NONE;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "string or unicode object required");
    return nullptr;
  }
  // A str is stored as format 13 whatever format was passed. "utf-16-le" writes no byte order
  // mark, which suits the fixed order in DecodeUtf16Block.
  PyCpp::Ref utf16 =
      PyCpp::Ref::Steal(PyUnicode_AsEncodedString(value, "utf-16-le", "surrogatepass"));
  if (!utf16) return nullptr;
  std::string block(PyBytes_AS_STRING(utf16.get()),
                    static_cast<size_t>(PyBytes_GET_SIZE(utf16.get())));
  // The terminator is one whole UTF-16 unit, hence two zero bytes: "A" is stored as 41 00 00 00.
  block.append(2, '\0');
  PlatformClipboardSet(kClipboardUnicode, std::move(block));
  Py_RETURN_NONE;
}
