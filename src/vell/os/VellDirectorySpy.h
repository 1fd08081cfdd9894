// The watched directories of `vell.pyos.SpyDirectory`: a path (as the script gave it), its
// callback and a change notification over its whole subtree. The pump serves at most one
// changed directory a frame, the lowest index first.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

struct PlatformDirectoryWatch;
class VellPyOS;

class VellDirectorySpy {
 public:
  VellDirectorySpy() = default;
  VellDirectorySpy(const VellDirectorySpy&) = delete;
  VellDirectorySpy& operator=(const VellDirectorySpy&) = delete;
  ~VellDirectorySpy();

  // No path: stop every watch. A new path: watch it (OSError when it cannot be watched, and
  // nothing changes). A known path with a callback: the entry takes the new path and
  // callback; without one (or None): that watch stops. None, or null with an error.
  PyObject* Spy(PyObject* path, PyObject* callback);
  // Calls the callback of the first changed directory under a block trap and re-arms it.
  void Poll(VellPyOS& pyos);
  void StopAll();
  size_t Count() const { return m_entries.size(); }

 private:
  struct Entry {
    PyObject* path;
    PyObject* callback;  // null: changes are only re-armed
    PlatformDirectoryWatch* watch;
    uint64_t serial;  // tells a watch from a later one at the same address
  };
  static void Release(Entry& entry);
  std::vector<Entry> m_entries;
  uint64_t m_nextSerial = 0;
};
