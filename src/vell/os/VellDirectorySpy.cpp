/*
 * Keeps a list of watched directory trees, each tying a Python path and optional callback to a
 * platform watch. Spy adds, updates or removes entries, and Poll looks for the first signalled
 * one, runs its callback and re-arms it. Callbacks and Python destructors can re-enter and change
 * the list, so entries leave it before their references are dropped, and Poll finds its entry
 * again by serial.
 */
#include "os/VellDirectorySpy.h"

#include "IVellPaths.h"
#include "PlatformDirectoryWatch.h"
#include "PlatformFile.h"
#include "PyCpp.h"
#include "os/VellOSScriptMethods.h"
#include "os/VellPyOS.h"
#include "platform/VellWin32.h"

VellDirectorySpy::~VellDirectorySpy() {
  // At process end the interpreter may be gone: the Python objects are left to it.
  for (Entry& entry : m_entries) PlatformCloseDirectoryWatch(entry.watch);
}

void VellDirectorySpy::Release(Entry& entry) {
  PlatformCloseDirectoryWatch(entry.watch);
  Py_CLEAR(entry.path);
  Py_CLEAR(entry.callback);
}

void VellDirectorySpy::StopAll() {
  std::vector<Entry> entries;
  entries.swap(m_entries);  // a path's __del__ may spy again
  for (Entry& entry : entries) Release(entry);
}

PyObject* VellDirectorySpy::Spy(PyObject* path, PyObject* callback) {
  if (!path) {
    StopAll();
    Py_RETURN_NONE;
  }
  if (callback == Py_None) callback = nullptr;
  size_t index = 0;
  for (; index < m_entries.size(); ++index) {
    const int equal = PyObject_RichCompareBool(path, m_entries[index].path, Py_EQ);
    if (equal < 0) return nullptr;
    if (equal) break;
  }
  // No stored path compared equal under Python's ==, so this is a new watch; references are taken
  // only once the watch exists, leaving nothing to undo on failure.
  if (index == m_entries.size()) {
    std::string given;
    if (!VellSystemText(path, given)) return nullptr;
    const std::string folder =
        VePaths ? PlatformWideToNative(VePaths->ResolvePath(PlatformNativeToWide(given))) : given;
    int error = 0;
    PlatformDirectoryWatch* watch = PlatformWatchDirectoryTree(folder, error);
    if (!watch) return RaiseWin32ErrorFromErrno(folder.c_str(), error);
    Py_INCREF(path);
    Py_XINCREF(callback);
    m_entries.push_back(Entry{path, callback, watch, m_nextSerial++});
  } else if (callback) {
    Entry& entry = m_entries[index];
    // Both new references are taken and stored before the old ones go, because a destructor run by
    // the decrement may call Spy and move the entries.
    Py_INCREF(path);
    Py_INCREF(callback);
    PyObject* oldPath = entry.path;
    PyObject* oldCallback = entry.callback;
    entry.path = path;
    entry.callback = callback;
    Py_DECREF(oldPath);
    Py_XDECREF(oldCallback);
  } else {
    Entry entry = m_entries[index];
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
    Release(entry);
  }
  Py_RETURN_NONE;
}

void VellDirectorySpy::Poll(VellPyOS& pyos) {
  for (size_t index = 0; index < m_entries.size(); ++index) {
    if (!PlatformDirectoryWatchSignalled(m_entries[index].watch)) continue;
    const uint64_t serial = m_entries[index].serial;
    // An own reference keeps the callback alive even if it replaces or stops its own watch while
    // running.
    PyCpp::Ref callback = PyCpp::Ref::Borrow(m_entries[index].callback);
    if (callback) {
      PyCpp::Ref result =
          PyCpp::Ref::Steal(pyos.CallWithBlockTrap(callback.get(), nullptr, nullptr));
      if (!result) pyos.PyFlushError("PumpPython::spy");
    }
    // The callback may have stopped this watch, or every one.
    for (const Entry& entry : m_entries)
      if (entry.serial == serial) PlatformRearmDirectoryWatch(entry.watch);
    return;
  }
}
