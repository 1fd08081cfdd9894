// The class-information tuple: class, interface, member and method dictionaries of a class,
// filled from the most derived class to the root (a base entry replaces a derived one).
#include "PyCpp.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPythonObject.h"

namespace {

// Null text becomes an empty string, so an entry without a description does not stop the build.
PyObject* Text(const char* text) {
  return PyCpp::FromUtf8(text ? text : "");
}

// Takes over the reference to value, on failure too, so a freshly made object can be passed
// straight in. A null value, left by a failed creation, gives false and keeps the Python error
// already set.
bool SetItem(PyObject* dict, const char* key, PyObject* value) {
  PyCpp::Ref owned = PyCpp::Ref::Steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// A chooser's value in the member's own form where the member is an integer kind.
PyObject* ChooserValue(const Ve::VarEntry& entry, const Ve::VarChooser& chooser) {
  switch (entry.type) {
    case Ve::VarStdString:
      return PyUnicode_FromString("");
    case Ve::VarBool:
      return PyBool_FromLong(chooser.value != 0);
    default:
      return PyLong_FromLongLong(chooser.value);
  }
}

// A member without choosers gives None; otherwise each chooser becomes a list of name, value and
// description.
PyObject* ChooserList(const Ve::VarEntry& entry) {
  if (!entry.choosers) Py_RETURN_NONE;
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  // A failed PyList_New skips the loop through the test of list, and the release below then
  // returns null.
  for (const Ve::VarChooser* c = entry.choosers; list && c->name; ++c) {
    // N hands the new references over without another increment, so nothing is released here.
    PyCpp::Ref item = PyCpp::Ref::Steal(
        Py_BuildValue("[NNN]", Text(c->name), ChooserValue(entry, *c), Text(c->description)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* MemberDict(const Ve::VarEntry& entry) {
  PyCpp::Ref d = PyCpp::Ref::Steal(PyDict_New());
  // The chain stops at the first failure, and d then frees the partly filled dictionary.
  if (!d || !SetItem(d.get(), "type", PyLong_FromLong(entry.type)) ||
      !SetItem(d.get(), "iid_name", Text(entry.iid ? entry.iid->GetName() : "")) ||
      !SetItem(d.get(), "iid_ver", PyLong_FromLong(0)) ||
      !SetItem(d.get(), "description", Text(entry.description)) ||
      !SetItem(d.get(), "editflags", PyLong_FromUnsignedLong(entry.editflags)) ||
      !SetItem(d.get(), "min", Py_NewRef(Py_None)) ||
      !SetItem(d.get(), "max", Py_NewRef(Py_None)) ||
      !SetItem(d.get(), "choosers", ChooserList(entry)))
    return nullptr;
  return d.release();
}

}  // namespace

// Returns a new reference, or null on the first failure; info and its clsid must not be null.
PyObject* VellBuildClassInfoTuple(const Ve::ClassInfo* info, bool automatic) {
  PyCpp::Ref classDict = PyCpp::Ref::Steal(PyDict_New());
  PyCpp::Ref interfaces = PyCpp::Ref::Steal(PyDict_New());
  PyCpp::Ref members = PyCpp::Ref::Steal(PyDict_New());
  PyCpp::Ref methods = PyCpp::Ref::Steal(PyDict_New());
  PyCpp::Ref signatures = PyCpp::Ref::Steal(PyDict_New());
  if (!classDict || !interfaces || !members || !methods || !signatures) return nullptr;
  if (!SetItem(classDict.get(), "module", Text(info->clsid->GetModule())) ||
      !SetItem(classDict.get(), "classname", Text(info->clsid->GetName())) ||
      !SetItem(classDict.get(), "description", Text(info->description)) ||
      !SetItem(classDict.get(), "autovar", PyLong_FromLong(automatic ? 1 : 0)))
    return nullptr;

  // A replaced key keeps its place in a Python dict: a name declared by both a class and its
  // parent stays where the derived class put it, but holds the parent's entry.
  for (const Ve::ClassInfo* c = info; c; c = c->parent) {
    if (c->signatures) {
      PyCpp::Ref part = PyCpp::Ref::Steal(VellSignaturesDict(*c->signatures));
      if (!part || PyDict_Update(signatures.get(), part.get()) < 0) return nullptr;
    }
    for (const Ve::InterfaceEntry* e = c->interfaces; e && e->iid; ++e)
      if (!SetItem(interfaces.get(), e->iid->GetName(), PyLong_FromLong(0))) return nullptr;
    for (const Ve::VarEntry* m = c->members; m && m->name; ++m)
      if (!SetItem(members.get(), m->name, MemberDict(*m))) return nullptr;
    for (const PyMethodDef* m = c->methods; m && m->ml_name; ++m)
      if (!SetItem(methods.get(), m->ml_name, Text(m->ml_doc))) return nullptr;
  }
  // Stored after the walk, when all parents have been merged. The dictionary takes its own
  // reference, so the stealing SetItem would release signatures once too often.
  if (PyDict_SetItemString(classDict.get(), "signatures", signatures.get()) < 0) return nullptr;
  // The tuple takes its own references and the Refs drop theirs on return. The signatures travel
  // inside the class dictionary, not as a fifth item.
  return PyTuple_Pack(4, classDict.get(), interfaces.get(), members.get(), methods.get());
}
