// The module `vell.db`: `RowDescriptor`, `Row` and the DBTYPE_ constants; no functions.
#include "net/db/DBModule.h"

#include "PyCpp.h"
#include "net/db/DBRow.h"
#include "net/db/DBRowDescriptor.h"

namespace {

// The enum value converts to the long that PyModule_AddIntConstant takes.
struct Constant {
  const char* name;
  DBType code;
};
// A type code missing from this table still works in rows but has no name in Python.
constexpr Constant kConstants[] = {
    {"DBTYPE_I1", DBTYPE_I1},     {"DBTYPE_UI1", DBTYPE_UI1},
    {"DBTYPE_BOOL", DBTYPE_BOOL}, {"DBTYPE_I2", DBTYPE_I2},
    {"DBTYPE_UI2", DBTYPE_UI2},   {"DBTYPE_I4", DBTYPE_I4},
    {"DBTYPE_UI4", DBTYPE_UI4},   {"DBTYPE_R4", DBTYPE_R4},
    {"DBTYPE_I8", DBTYPE_I8},     {"DBTYPE_FILETIME", DBTYPE_FILETIME},
    {"DBTYPE_UI8", DBTYPE_UI8},   {"DBTYPE_R8", DBTYPE_R8},
    {"DBTYPE_CY", DBTYPE_CY},     {"DBTYPE_STR", DBTYPE_STR},
    {"DBTYPE_WSTR", DBTYPE_WSTR}, {"DBTYPE_BYTES", DBTYPE_BYTES},
};

// The size of -1 tells Python that the module keeps its state in C globals, as the static row
// types do, and so gets no per-module storage.
PyModuleDef s_moduleDef = {
    PyModuleDef_HEAD_INIT, "vell.db", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* AsObject(PyTypeObject* type) {
  return reinterpret_cast<PyObject*>(type);
}

}  // namespace

bool InitDBModule(PyObject* vell) {
  // Both types must be ready before they are handed out as module attributes; a failure leaves the
  // Python error set and no module made.
  if (!DBRowDescriptorTypeReady() || !DBRowTypeReady()) return false;
  PyCpp::Ref module = PyCpp::Ref::Steal(PyModule_Create(&s_moduleDef));
  if (!module) return false;
  PyObject* db = module.get();
  // PyModule_AddObjectRef takes its own reference and steals none, so nothing has to be given back
  // on either path and the Ref still owns the module.
  if (PyModule_AddObjectRef(db, "RowDescriptor", AsObject(&DBRowDescriptorType)) != 0 ||
      PyModule_AddObjectRef(db, "Row", AsObject(&DBRowType)) != 0)
    return false;
  for (const Constant& c : kConstants)
    if (PyModule_AddIntConstant(db, c.name, c.code) != 0) return false;
  // Not a package: an import of "vell.db" finds the submodule here.
  return PyDict_SetItemString(PyImport_GetModuleDict(), "vell.db", db) == 0 &&
         PyModule_AddObjectRef(vell, "db", db) == 0 &&
         PyModule_AddObjectRef(vell, "DBRowDescriptor", AsObject(&DBRowDescriptorType)) == 0 &&
         PyModule_AddObjectRef(vell, "DBRow", AsObject(&DBRowType)) == 0;
}
