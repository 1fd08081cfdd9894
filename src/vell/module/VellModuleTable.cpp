// The `vell` module's entries from the other subsystems, and the db module's pyos methods.
#include "module/VellModuleTable.h"

#include "PyCpp.h"
#include "net/VellNetModule.h"
#include "net/db/DBModule.h"
#include "net/db/RowFilters.h"
#include "net/marshal/Marshal.h"
#include "os/VellHeapq.h"
#include "os/VellPyOS.h"
#include "platform/VellPlatformServices.h"
#include "python/VellPyCall.h"

namespace {

bool SetUpHeapq(PyObject* vell, VellPyOS&) {
  return VellCreateHeapqModule(vell);
}

bool SetUpDB(PyObject* vell, VellPyOS&) {
  return InitDBModule(vell);
}

bool SetUpWin32(PyObject* vell, VellPyOS&) {
  return initwin32(vell);
}

bool SetUpCrypto(PyObject* vell, VellPyOS&) {
  return InitCrypto(vell);
}

// The module "vell.marshal", then the marshal object as "marshal" when there is one.
bool SetUpMarshal(PyObject* vell, VellPyOS&) {
  if (!InitMarshal(vell)) return false;
  PyCpp::Ref marshal = PyCpp::Ref::Steal(Marshal::GetInstance());
  if (!marshal) {
    PyErr_Clear();
    return true;
  }
  return PyModule_AddObjectRef(vell, "marshal", marshal.get()) == 0;
}

bool SetUpNet(PyObject* vell, VellPyOS&) {
  return VellNetInit(vell);
}

bool SetUpSynchro(PyObject* vell, VellPyOS& pyos) {
  return pyos.InstallSynchro(vell);
}

// Without "vell.win32" or "vell.net" the start-up goes on: scripts find the name missing.
constexpr VellModuleEntry kEntries[] = {
    {"heapq", &SetUpHeapq, true},     {"db", &SetUpDB, true},
    {"win32", &SetUpWin32, false},    {"crypto", &SetUpCrypto, true},
    {"marshal", &SetUpMarshal, true}, {"net", &SetUpNet, false},
    {"synchro", &SetUpSynchro, true},
};

}  // namespace

std::span<const VellModuleEntry> VellModuleEntries() {
  return kEntries;
}

bool VellSetUpModuleEntries(PyObject* vell, VellPyOS& pyos,
                            std::span<const VellModuleEntry> entries) {
  for (const VellModuleEntry& entry : entries) {
    if (entry.setUp(vell, pyos)) continue;
    if (entry.required) return false;
    PyErr_Clear();
  }
  return true;
}

PyObject* VellPyOSXUtilIndex(PyObject* self, PyObject* args) {
  auto* pyos = VellSelf<VellPyOS>(self);
  if (!pyos) return nullptr;
  return DBRowsIndex(*pyos, pyos->beNiceSlice, args);
}

PyObject* VellPyOSXUtilFilter(PyObject* self, PyObject* args) {
  return PyXUtilFilter(self, args);
}
