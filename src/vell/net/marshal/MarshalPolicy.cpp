// Name resolution. Deny by default: unless a script turns on collecting mode, only objects in
// a whitelist resolve (the script's dict, or the few types of our own that streams carry), and
// modules are taken from sys.modules, so a name from a peer never imports anything.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/marshal/MarshalPolicy.h"

#include <unordered_set>

#include "PyCpp.h"
#include "net/marshal/Marshal.h"
#include "net/marshal/MarshalErrors.h"
#include "net/marshal/MarshalStream.h"

using namespace MarshalText;
using PyCpp::Ref;

namespace {

// Modules and functions that no stream may reach even in collecting mode; a row whose module
// or attribute does not exist when the list is built is left out. Rows are matched by identity.
struct BlacklistRow {
  const char* module;
  const char* attribute;  // null: the module itself
};
constexpr BlacklistRow kBlacklist[] = {
    {"builtins", "eval"},
    {"builtins", "exec"},
    {"builtins", "compile"},
    {"builtins", "execfile"},
    {"builtins", "getattr"},
    {"builtins", "setattr"},
    {"builtins", "__import__"},
    {"builtins", "globals"},
    {"builtins", "locals"},
    {"builtins", "vars"},
    {"builtins", "reload"},
    {"importlib", "reload"},
    {"builtins", nullptr},
    {"__main__", nullptr},
    {"os", nullptr},
    {"pickle", nullptr},
    {"_pickle", nullptr},
    {"marshal", nullptr},
    {"codeop", nullptr},
    {"code", nullptr},
    {"new", nullptr},
    {"sys", "setrecursionlimit"},
    {"sys", "settrace"},
    {"sys", "setprofile"},
    {"sys", "setcheckinterval"},
    {"sys", "_getframe"},
    {"sys", "exit"},
    {"autoexec", nullptr},
    {"sched", nullptr},
    {"vell.win32", nullptr},
    {"vell.os", nullptr},
    {"vell.pyos", nullptr},
    {"vellpy", nullptr},
    {"pythonstatus", nullptr},
    {"runhost", nullptr},
    {"stackless", nullptr},
    {"vell.heapq", nullptr},
    {"types", nullptr},
    {"builtins", "type"},
    {"types", "FunctionType"},
    {"types", "CodeType"},
    {"types", "InstanceType"},
    {"types", "ClassType"},
    {"types", "ModuleType"},
    {"types", "MethodType"},
    {"gc", nullptr},
};

// Types of our own that streams carry by name unless a script sets its own whitelist.
constexpr const char* kDefaultWhitelist[] = {"DBRowDescriptor", "DBRow"};

bool HasWhitelist(Marshal* m) {
  return m->globalsWhitelist && PyDict_Check(m->globalsWhitelist);
}

bool Collecting(Marshal* m) {
  return m->collectWhitelist != 0;
}

void BuildBlacklist(Marshal* m) {
  if (m->blacklistBuilt) return;
  for (const BlacklistRow& row : kBlacklist) {
    Ref module = Ref::Steal(PyImport_ImportModule(row.module));
    if (!module) {
      PyErr_Clear();
      continue;
    }
    if (!row.attribute) {
      m->blacklist->insert(module.get());
      continue;
    }
    Ref attribute = Ref::Steal(PyObject_GetAttrString(module.get(), row.attribute));
    if (!attribute) {
      PyErr_Clear();
      continue;
    }
    m->blacklist->insert(attribute.get());
  }
  m->blacklistBuilt = true;
}

bool Blacklisted(Marshal* m, PyObject* object) {
  BuildBlacklist(m);
  return m->blacklist->count(object) != 0;
}

bool InDefaultWhitelist(PyObject* object) {
  if (object == reinterpret_cast<PyObject*>(&MarshalStreamType)) return true;
  Ref vell = Ref::Borrow(PyDict_GetItemString(PyImport_GetModuleDict(), "vell"));
  if (!vell) return false;
  for (const char* name : kDefaultWhitelist) {
    Ref type = Ref::Steal(PyObject_GetAttrString(vell.get(), name));
    if (!type) PyErr_Clear();
    if (type.get() == object) return true;
  }
  return false;
}

// A name for a message; one that has no UTF-8 form shows as "?".
const char* Printable(PyObject* text) {
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (!utf8) PyErr_Clear();
  return utf8 ? utf8 : "?";
}

PyObject* Refuse(const char* text, PyObject* module, PyObject* name, bool* refused) {
  if (refused) *refused = true;
  PyErr_Format(PyExc_RuntimeError, text, Printable(module), Printable(name));
  return nullptr;
}

bool CheckObject(Marshal* m, PyObject* object, PyObject* module, PyObject* name, bool* refused) {
  if (!Collecting(m)) {
    Ref whitelist = Ref::Borrow(HasWhitelist(m) ? m->globalsWhitelist : nullptr);
    int allowed = whitelist ? PyDict_Contains(whitelist.get(), object) : InDefaultWhitelist(object);
    if (allowed < 0) return false;
    return allowed || Refuse(kNotWhitelisted, module, name, refused);
  }
  if (Blacklisted(m, object)) return Refuse(kBlacklisted, module, name, refused);
  if (!HasWhitelist(m)) {
    PyObject* fresh = PyDict_New();
    if (!fresh) return false;
    Py_XSETREF(m->globalsWhitelist, fresh);
  }
  Ref whitelist = Ref::Borrow(m->globalsWhitelist);
  Ref entry = Ref::Steal(PyTuple_Pack(2, module, name));
  return entry && PyDict_SetItem(whitelist.get(), object, entry.get()) == 0;
}

// `__builtin__` is the old name of builtins.
Ref ModuleName(PyObject* name) {
  if (PyUnicode_CompareWithASCIIString(name, "__builtin__") == 0)
    return Ref::Steal(PyUnicode_FromString("builtins"));
  return Ref::Borrow(name);
}

// The module under the policy: under a whitelist only one already loaded; in collecting mode
// imported, and refused when it is blacklisted.
PyObject* GetModule(Marshal* m, PyObject* module, PyObject* name, bool* refused) {
  if (!Collecting(m)) {
    PyObject* found = PyImport_GetModule(module);
    if (!found && !PyErr_Occurred()) Refuse(kNotWhitelisted, module, name, refused);
    return found;
  }
  Ref imported = Ref::Steal(PyImport_Import(module));
  if (!imported) return nullptr;
  if (Blacklisted(m, imported.get())) {
    Ref star = Ref::Steal(PyUnicode_FromString("*"));
    return Refuse(kBlacklisted, module, star.get(), refused);
  }
  return imported.release();
}

// The attribute under the policy: outside collecting mode only what the module's dictionary
// holds, so that no code of the module (a lazy __getattr__, a property) runs for a name that
// the whitelist may refuse.
PyObject* GetAttribute(Marshal* m, PyObject* found, PyObject* module, PyObject* name,
                       bool* refused) {
  if (Collecting(m)) return PyObject_GetAttr(found, name);
  if (!PyModule_Check(found)) return Refuse(kNotWhitelisted, module, name, refused);
  PyObject* object = PyDict_GetItemWithError(PyModule_GetDict(found), name);
  if (object) return Py_NewRef(object);
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module, name);
  return nullptr;
}

PyObject* Lookup(Marshal* m, PyObject* moduleName, PyObject* name, bool* refused) {
  Ref module = ModuleName(moduleName);
  if (!module) return nullptr;
  Ref found = Ref::Steal(GetModule(m, module.get(), name, refused));
  if (!found) return nullptr;
  Ref object = Ref::Steal(GetAttribute(m, found.get(), module.get(), name, refused));
  if (!object) return nullptr;
  if (!CheckObject(m, object.get(), module.get(), name, refused)) return nullptr;
  return object.release();
}

}  // namespace

PyObject* MarshalResolve(Marshal* m, PyObject* fullName, bool* refused) {
  if (refused) *refused = false;
  if (PyObject* cached = PyDict_GetItemWithError(m->globalsCache, fullName)) {
    Py_INCREF(cached);
    return cached;
  }
  if (PyErr_Occurred()) return nullptr;
  if (!PyUnicode_Check(fullName)) {
    PyErr_SetString(PyExc_RuntimeError, kExpectedString);
    return nullptr;
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(fullName);
  const Py_ssize_t dot = PyUnicode_FindChar(fullName, '.', 0, length, -1);
  if (dot == -2) return nullptr;
  Ref module = Ref::Steal(dot < 0 ? PyUnicode_FromString("builtins")
                                  : PyUnicode_Substring(fullName, 0, dot));
  Ref name =
      Ref::Steal(dot < 0 ? Py_NewRef(fullName) : PyUnicode_Substring(fullName, dot + 1, length));
  if (!module || !name) return nullptr;
  Ref object = Ref::Steal(Lookup(m, module.get(), name.get(), refused));
  if (!object || PyDict_SetItem(m->globalsCache, fullName, object.get()) != 0) return nullptr;
  return object.release();
}

PyObject* MarshalFindGlobal(Marshal* m, PyObject* module, PyObject* name) {
  if (!PyUnicode_Check(module) || !PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_RuntimeError, kExpectedString);
    return nullptr;
  }
  Ref key = Ref::Steal(PyUnicode_FromFormat("cPickle: %U.%U", module, name));
  if (!key || !MarshalCountGlobal(m, key.get())) return nullptr;
  return Lookup(m, module, name, nullptr);
}

bool MarshalCountGlobal(Marshal* m, PyObject* key) {
  if (!m->statGlobals || !PyDict_Check(m->statGlobals)) return true;
  Ref stats = Ref::Borrow(m->statGlobals);
  long count = 0;
  if (PyObject* current = PyDict_GetItemWithError(stats.get(), key)) {
    count = PyLong_AsLong(current);
    if (count == -1 && PyErr_Occurred()) return false;
  } else if (PyErr_Occurred()) {
    return false;
  }
  Ref next = Ref::Steal(PyLong_FromLong(count + 1));
  return next && PyDict_SetItem(stats.get(), key, next.get()) == 0;
}
