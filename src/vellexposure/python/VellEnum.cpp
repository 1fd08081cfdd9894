// The type "vell.VellEnum": one published enumeration, its values as attributes, and the
// helpers that name a value.
#include <cstring>

#include "PyCpp.h"
#include "python/VellModuleRegistry.h"

namespace {

struct VellEnumObject {
  // Borrowed: the object neither copies nor frees the table, which must outlive it and end with an
  // entry whose name is null.
  PyObject_HEAD const Ve::VarChooser* choosers;
};

constexpr const char* kSeparator = " | ";

// Names are joined in table order; a null table or no match gives an empty string.
template <typename Match>
std::string JoinNames(const Ve::VarChooser* choosers, Match&& match) {
  std::string names;
  for (const Ve::VarChooser* c = choosers; c && c->name; ++c) {
    if (!match(*c)) continue;
    if (!names.empty()) names += kSeparator;
    names += c->name;
  }
  return names;
}

// Several names may share a value: if A and B are both 2, the result for 2 is "A | B".
std::string NameOfValue(const Ve::VarChooser* choosers, int64_t value) {
  return JoinNames(choosers, [&](const Ve::VarChooser& c) { return c.value == value; });
}

std::string NameOfBitmask(const Ve::VarChooser* choosers, int64_t value) {
  // An exact match wins, so a combination with its own name is not split up, and zero can be named
  // only here.
  for (const Ve::VarChooser* c = choosers; c && c->name; ++c)
    if (c->value == value) return c->name;
  return JoinNames(choosers, [&](const Ve::VarChooser& c) {
    // With choosers 1, 2 and 4, the value 5 gives the names of 1 and 4. Bits without a chooser are
    // ignored, so 9 gives the name of 1. Zero is left out because it would match any value.
    return c.value != 0 && (c.value & value) == c.value;
  });
}

PyObject* NameResult(const std::string& names) {
  if (names.empty()) {
    PyErr_SetString(PyExc_AttributeError, "Enum value not found");
    return nullptr;
  }
  return PyCpp::FromUtf8(names);
}

// Declared ahead because the method table names it while its body reads that table.
PyObject* EnumDir(PyObject* self, PyObject*);

PyObject* EnumGetNameFromValue(PyObject* self, PyObject* args) {
  int value = 0;
  // A number outside the range of a C int raises OverflowError here, before any look-up.
  if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
  return NameResult(NameOfValue(reinterpret_cast<VellEnumObject*>(self)->choosers, value));
}

PyObject* EnumGetNameFromBitmask(PyObject* self, PyObject* args) {
  int value = 0;
  if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
  return NameResult(NameOfBitmask(reinterpret_cast<VellEnumObject*>(self)->choosers, value));
}

PyMethodDef s_enumMethods[] = {
    {"__dir__", EnumDir, METH_NOARGS, "Returns a list of the enumeration names for this enum"},
    {"GetNameFromValue", EnumGetNameFromValue, METH_VARARGS,
     "Returns a string corresponding to the first value found that exactly matches the input"},
    {"GetNameFromBitmask", EnumGetNameFromBitmask, METH_VARARGS,
     "Attempts to match a value by treating it as a bitmask"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* EnumDir(PyObject* self, PyObject*) {
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  auto append = [&](const char* name) {
    PyCpp::Ref text = PyCpp::Ref::Steal(PyUnicode_FromString(name));
    return text && PyList_Append(list.get(), text.get()) == 0;
  };
  for (const Ve::VarChooser* c = reinterpret_cast<VellEnumObject*>(self)->choosers; c && c->name;
       ++c)
    if (!append(c->name)) return nullptr;
  for (const PyMethodDef* m = s_enumMethods; m->ml_name; ++m)
    if (!append(m->ml_name)) return nullptr;
  return list.release();
}

// Replaces Python's generic look-up with no fallback, so only choosers and the methods in
// s_enumMethods are found. Choosers come first: a value named like a method hides it.
PyObject* EnumGetAttr(PyObject* self, PyObject* nameObject) {
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(nameObject, &size);
  if (!name) return nullptr;
  // strcmp stops at the first NUL, so without this test "A\0B", with size 3 but strlen 1, would
  // find A.
  if (std::strlen(name) != static_cast<size_t>(size))  // an embedded NUL names nothing
    name = "";
  for (const Ve::VarChooser* c = reinterpret_cast<VellEnumObject*>(self)->choosers; c && c->name;
       ++c)
    if (std::strcmp(c->name, name) == 0) return PyLong_FromLongLong(c->value);
  // The bound function keeps a pointer to m and a reference to self, so the table must be static.
  for (PyMethodDef* m = s_enumMethods; m->ml_name; ++m)
    if (std::strcmp(m->ml_name, name) == 0) return PyCFunction_New(m, self);
  PyErr_SetString(PyExc_AttributeError, "Enum value / function does not exist");
  return nullptr;
}

PyTypeObject s_enumType = [] {
  PyTypeObject t = PyCpp::StaticType();
  t.tp_name = "vell.VellEnum";
  t.tp_basicsize = sizeof(VellEnumObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_getattro = EnumGetAttr;
  t.tp_methods = s_enumMethods;
  return t;
}();

}  // namespace

PyTypeObject* VellEnumType() {
  return &s_enumType;
}

PyObject* VellNewEnumObject(const Ve::VarChooser* choosers) {
  // PyObject_New leaves the fields beyond the header unset, so choosers is stored by hand.
  VellEnumObject* e = PyObject_New(VellEnumObject, &s_enumType);
  if (e) e->choosers = choosers;
  return reinterpret_cast<PyObject*>(e);
}

// For C++ callers: an unknown value or a null getChoosers gives an empty string, with no Python
// error set.
std::string GetEnumValueName(const Ve::VarChooser* (*getChoosers)(), int64_t value) {
  return getChoosers ? NameOfValue(getChoosers(), value) : std::string();
}

std::string GetEnumValueNameAsBitMask(const Ve::VarChooser* (*getChoosers)(), int64_t value) {
  return getChoosers ? NameOfBitmask(getChoosers(), value) : std::string();
}
