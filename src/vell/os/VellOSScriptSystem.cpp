// `vell.os` system helpers and process control: heap and memory figures, the console title,
// patching, opening files or URLs, the host processes and the error message box. Programs are
// started with an argument vector, never through a shell.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "IVellPaths.h"
#include "PlatformConsoleTitle.h"
#include "PlatformFile.h"
#include "PlatformGlobalMemoryStatus.h"
#include "PlatformHeapCompact.h"
#include "PlatformProcessList.h"
#include "PlatformShellOpen.h"
#include "PyCpp.h"
#include "os/VellOSScriptMethods.h"
#include "platform/VellWin32.h"
#include "python/VellPyCall.h"

namespace {

// Gives Python the OS object's system functions. A typical call parses its argument tuple, hands
// the work to a platform helper and turns a failure into a Python exception with a null return.
// Values that become paths or program arguments go through VellSystemText first, so they reach the
// platform as UTF-8 without an inner NUL. The three VellOSAdd functions at the end enter the
// callables in the class's method table under their Python names. Nothing here keeps state between
// calls.
constexpr size_t kTitleBufferSize = 512;  // the title read back fits this, its zero included

// Cut to at most limit bytes, never inside a UTF-8 character.
std::string CutToBytes(std::string text, size_t limit) {
  // Past this check text[limit] exists, so the loop below may read the first byte after the cut.
  if (text.size() <= limit) return text;
  // Bytes 0x80 to 0xBF continue a character, so the cut moves back until it stands before a first
  // byte. For "aé" (61 C3 A9) and limit 2, text[2] is A9, so end drops to 1, where C3 stops it,
  // and "a" is left.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

bool IsWebAddress(const std::string& path) {
  return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

PyObject* PyHeapCompact(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":HeapCompact")) return nullptr;
  PlatformCompactProcessHeap();
  Py_RETURN_NONE;
}

PyObject* PyGlobalMemoryStatus(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GlobalMemoryStatus")) return nullptr;
  PlatformMemoryStatus s;
  // errno is passed on straight after the failed call, before another call can change it.
  if (!PlatformGlobalMemoryStatus(s)) return RaiseWin32ErrorFromErrno(nullptr, errno);
  using ULL = unsigned long long;
  // Two parallel lists: the name at an index belongs to the value at the same index, so a new
  // field needs both, and its letter in the format. The casts matter because variadic arguments
  // are not converted to fit the format: K reads an unsigned 64-bit value. availExtendedVirtual is
  // reported as 0.
  return Py_BuildValue("([ssssssss][iKKKKKKK])", "memoryLoad", "totalPhys", "availPhys",
                       "totalPageFile", "availPageFile", "totalVirtual", "availVirtual",
                       "availExtendedVirtual", static_cast<int>(s.memoryLoad),
                       static_cast<ULL>(s.totalPhys), static_cast<ULL>(s.availPhys),
                       static_cast<ULL>(s.totalPageFile), static_cast<ULL>(s.availPageFile),
                       static_cast<ULL>(s.totalVirtual), static_cast<ULL>(s.availVirtual), 0ULL);
}

PyObject* PySetAppTitle(PyObject*, PyObject* args) {
  const char* title;
  // The pointer is borrowed from the str object in args and must not be kept after this call. The
  // "s" format itself refuses a str with a NUL inside.
  if (!PyArg_ParseTuple(args, "s:SetAppTitle", &title)) return nullptr;
  PlatformSetConsoleTitle(title);
  Py_RETURN_NONE;
}

PyObject* PyGetAppTitle(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetAppTitle")) return nullptr;
  const std::string title = CutToBytes(PlatformGetConsoleTitle(), kTitleBufferSize - 1);
  // Cutting can't split a character, but the title may hold bytes that are not UTF-8 at all. These
  // become lone surrogates instead of raising UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(title.data(), static_cast<Py_ssize_t>(title.size()),
                              "surrogateescape");
}

// Starts the patch program with the parameter split into its arguments, then ends this process
// at once with 0, without the termination steps. A patch that cannot be started raises and
// this process goes on.
PyObject* PyApplyPatch(PyObject*, PyObject* args) {
  PyObject *patchObject, *parameterObject;
  // "O" takes any object, since VellSystemText applies str() to it. Both references are borrowed
  // from args.
  if (!PyArg_ParseTuple(args, "OO:ApplyPatch", &patchObject, &parameterObject)) return nullptr;
  std::string patchFile, parameter;
  if (!VellSystemText(patchObject, patchFile) || !VellSystemText(parameterObject, parameter))
    return nullptr;
  // Logged before the start, because after a successful one this process does not return from
  // here.
  ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0,
                      "ApplyPatch: patchFile=%s parameter=%s", patchFile.c_str(),
                      parameter.c_str());
  int error = 0;
  if (!PlatformSpawnProgram(patchFile, PlatformSplitParameters(parameter), "", error))
    return RaiseWin32ErrorFromErrno(patchFile.c_str(), error);
  // _exit does not flush the stdio buffers, so text still held in them would be lost without these
  // two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// A web address goes to the desktop as it is; anything else is a resource path, resolved to
// a file that must exist. The desktop opener takes no parameters: one given is logged.
PyObject* PyShellExecute(PyObject*, PyObject* args) {
  PyObject *pathObject, *parameterObject = nullptr;
  // "U" accepts only a str, so None is refused even for the optional parameter. When that is left
  // out, its pointer stays null and must be tested before use.
  if (!PyArg_ParseTuple(args, "U|U:ShellExecute", &pathObject, &parameterObject)) return nullptr;
  std::string path, parameter;
  if (!VellSystemText(pathObject, path) ||
      (parameterObject && !VellSystemText(parameterObject, parameter)))
    return nullptr;
  std::string target = path;
  if (!IsWebAddress(path)) {
    // While VePaths is null the path is used as given.
    if (VePaths) target = PlatformWideToNative(VePaths->ResolvePath(PlatformNativeToWide(path)));
    // F_OK asks only whether the name exists, so a directory passes too.
    if (access(target.c_str(), F_OK) != 0) return RaiseWin32ErrorFromErrno(target.c_str(), errno);
  }
  if (!parameter.empty())
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                        "ShellExecute: parameter '%s' for %s left out: the opener takes none",
                        parameter.c_str(), target.c_str());
  int error = 0;
  if (!PlatformOpenWithDesktop(target, error))
    return RaiseWin32ErrorFromErrno(target.c_str(), error);
  Py_RETURN_NONE;
}

PyObject* PyGetRunHostPids(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetRunHostPids")) return nullptr;
  std::vector<int32_t> ids;
  // A false return means the listing itself failed and raises; no matching process gives an empty
  // list instead.
  if (!PlatformProcessIdsByExecutableName("runhost", ids)) {
    PyErr_SetString(PyExc_RuntimeError, "EnumProcesses failed");
    return nullptr;
  }
  // PyList_Append takes its own reference, so each item's Ref may drop its one at the end of the
  // pass. If the list could not be made, the loop returns null, or with no ids the release below
  // does, the exception being set already.
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  for (int32_t id : ids) {
    PyCpp::Ref item = PyCpp::Ref::Steal(PyLong_FromLong(id));
    if (!list || !item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// No window to show: the message is logged as an error and written to stderr.
void ShowErrorMessageBox(std::wstring title, std::wstring message) {
  const std::string caption = PlatformWideToNative(title);
  const std::string text = PlatformWideToNative(message);
  ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0, "%s: %s", caption.c_str(),
                      text.c_str());
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

bool VellSystemText(PyObject* value, std::string& text) {
  // str() can run Python code and raise. The null then flows through to the return of false, with
  // that exception left for the caller to pass on.
  PyCpp::Ref str = PyCpp::Ref::Steal(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (!utf8) return false;
  // The UTF-8 buffer belongs to str, so it is copied before str goes. Giving the size keeps inner
  // NULs for the search below: "a\0b" is copied as 3 bytes, where a plain C string copy would stop
  // after "a" and hide the NUL.
  text.assign(utf8, static_cast<size_t>(size));
  if (text.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null character");
  return false;
}

void VellOSAddSystemMethods(Ve::ClassBuilder<VellOS>& c) {
  c.Method("HeapCompact", PyHeapCompact, "Attempt to compact the system heap.\n:rtype: None");
  c.Method("GlobalMemoryStatus", PyGlobalMemoryStatus,
           "Obtains information about the system's current usage of bothphysical and virtual "
           "memory.\n:rtype: (list, list)");
  c.Method("SetAppTitle", PySetAppTitle,
           "Set text in titlebar.\n:param title: app title\n:type title: str\n:rtype: None");
  c.Method("GetAppTitle", PyGetAppTitle, "Get text in titlebar.\n:rtype: str");
  c.Method("ApplyPatch", PyApplyPatch,
           "Apply patch file and kill current process\n:param patchFile: path to patch "
           "executable\n:type patchFile: basestring\n:param parameter: program arguments for "
           "the patch executable\n:type parameter: basestring\n:rtype: None");
  c.Method("ShellExecute", PyShellExecute,
           "Win32 shell execute (with constraints)\n:param path: res path to file or URL\n:type "
           "path: basestring\n:param parameter: program arguments\n:type parameter: "
           "Optional[basestring]\n:rtype: None");
}

void VellOSAddProcessListMethod(Ve::ClassBuilder<VellOS>& c) {
  c.Method("GetRunHostPids", PyGetRunHostPids,
           "Returns a list of process ids for any RunHost instances running\n:rtype: list[long]");
}

void VellOSAddMessageBoxMethod(Ve::ClassBuilder<VellOS>& c) {
  // ShowErrorMessageBox has a plain C++ signature and parses no argument tuple. The wrapper and
  // the signature are both made from the function itself, so both template arguments must name the
  // same one.
  c.Method("ShowErrorMessageBox", VellTypedFunction<&ShowErrorMessageBox>,
           "Shows a modal message box indicating an error.\n:param title: message box "
           "title\n:param message: text message to show in the box",
           &VellSignatureOf<&ShowErrorMessageBox>());
}
