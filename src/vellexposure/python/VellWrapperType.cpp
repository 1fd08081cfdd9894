// The wrapper type "vell.VellWrapper" and the per-class types built on it: repr, str, compare,
// hash, dir, the five type set-ups with their protocol tables, and the slot table at the bottom.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "PyCpp.h"
#include "ZORMemory.h"
#include "ZorAssert.h"
#include "python/VellBindingInternal.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonInterfaces.h"

// Gives native objects their Python types: one common wrapper type, readied on first demand, and
// class types that share its slots and derive from it. A class type passes through two stages:
// VellInitializePyType fills its slots and records its set-up, then VellReadyClassType attaches
// the base and that set-up's protocol tables before Python readies it. Tables therefore have to be
// registered before a class type is readied, because their pointers are copied only at that
// moment. The slots work on the native object in mObj, from which identity and hash both come.
PyTypeObject* VePyTypePtr = nullptr;

namespace {

using namespace VellBinding;

// ---- the slots: representation, compare, hash, dir
// ------------------------------------------------------

PyObject* DefaultRepr(VellPythonObject* self) {
  const Ve::ClassInfo* info = self->mObj->ClassType();
  char address[32];
  // Pads to 16 upper-case hex digits, so address 0x7F00A0 prints as 00000000007F00A0.
  std::snprintf(address, sizeof address, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(self->mObj));
  std::string text = std::string("<VellWrapper: ") + info->clsid->GetModule() + "." +
                     info->clsid->GetName() + " (" + address + ")";
  void* deco = DecoOf(self->mObj);
  // The deco's text lands before the closing bracket; if it can't be made or read as UTF-8, the
  // whole repr fails.
  if (deco && s_deco.repr) {
    PyCpp::Ref extra = PyCpp::Ref::Steal(s_deco.repr(deco));
    if (!extra) return nullptr;
    const char* utf8 = PyUnicode_AsUTF8(extra.get());
    if (!utf8) return nullptr;
    text += utf8;
  }
  text += ">";
  return PyCpp::FromUtf8(text);
}

PyObject* WrapperRepr(PyObject* selfObject) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  if (!VellSelf(selfObject)) return nullptr;
  if (PyCpp::Ref repr = PyCpp::Ref::Steal(VellGetOwnAttr(selfObject, "__repr__")))
    return PyObject_CallNoArgs(repr.get());
  if (auto methods = PythonMethodsOf(BindingOf(self), self->mObj)) {
    bool handled = false;
    PyObject* result = methods->Repr(&handled);
    // A null result with handled set still counts as the answer, so the default text doesn't hide
    // a failed Repr.
    if (result || handled) return VellLeave(result);
  }
  return DefaultRepr(self);
}

PyObject* WrapperStr(PyObject* selfObject) {
  if (!VellSelf(selfObject)) return nullptr;
  if (PyCpp::Ref str = PyCpp::Ref::Steal(VellGetOwnAttr(selfObject, "__str__")))
    return PyObject_CallNoArgs(str.get());
  // Without a __str__ of its own the object prints as its repr, so a __repr__ override shows here
  // too.
  return WrapperRepr(selfObject);
}

PyObject* WrapperRichCompare(PyObject* a, PyObject* b, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  IRoot* left = VellIsWrapper(a) ? reinterpret_cast<VellPythonObject*>(a)->mObj : nullptr;
  IRoot* right = VellIsWrapper(b) ? reinterpret_cast<VellPythonObject*>(b)->mObj : nullptr;
  // Null never matches null: a wrapper detached from its object is unequal to everything, itself
  // included.
  const bool equal = left && right && left == right;
  // For Py_NE on different objects both sides of the outer comparison are false, which gives True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

Py_hash_t WrapperHash(PyObject* selfObject) {
  // The address, inverted bitwise when its top bit is set (never -1).
  const auto h = static_cast<Py_hash_t>(
      reinterpret_cast<intptr_t>(reinterpret_cast<VellPythonObject*>(selfObject)->mObj));
  // The shift yields 0 or all ones, so -16 becomes 15 and -1 becomes 0. Python reserves -1 for a
  // failed hash.
  return h ^ (h >> (sizeof(Py_hash_t) * 8 - 1));
}

PyObject* WrapperDir(PyObject* selfObject, PyObject*) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  if (!VellSelf(selfObject)) return nullptr;
  PyCpp::Ref names = PyCpp::Ref::Steal(MemberNames(self, DecoOf(self->mObj) != nullptr));
  // A failed MemberNames skips this call and leaves methods null, so the one test below covers
  // both failures.
  PyCpp::Ref methods = PyCpp::Ref::Steal(names ? MethodNames(BindingOf(self)) : nullptr);
  if (!methods) return nullptr;
  PyCpp::Ref all = PyCpp::Ref::Steal(PySequence_InPlaceConcat(names.get(), methods.get()));
  return all.release();
}

// ---- set-ups and their protocol tables ----------------------------------------------------------

std::array<VellPyProtocols, 5>& Protocols() {
  static std::array<VellPyProtocols, 5> protocols;
  return protocols;
}

// The order of the class's own list decides, not that of byOrder: IList listed ahead of
// IPythonNumeric gives 2. The position in byOrder plus one is cast to the enum, so the two must
// stay in step. A null list gives Plain.
VellPyTypeSetup SetupFor(const Ve::InterfaceEntry* interfaces) {
  // The interfaces live in higher layers; identifiers compare by name hash.
  const Ve::IID* byOrder[] = {&VELL_IID_BY_NAME(IPythonNumeric), &VELL_IID_BY_NAME(IList),
                              &VELL_IID_BY_NAME(IVellDict), &VELL_IID_BY_NAME(IVellStructureList)};
  for (const Ve::InterfaceEntry* e = interfaces; e && e->iid; ++e)
    for (size_t i = 0; i < std::size(byOrder); ++i)
      if (*e->iid == *byOrder[i]) return static_cast<VellPyTypeSetup>(i + 1);
  return VellPyTypeSetup::Plain;
}

void FillWrapperSlots(PyTypeObject* t);  // the slot table, at the bottom

char* CopyName(const char* text, const char* tag) {
  return ZORStrDupWithTracking(text, tag, __FILE__, __LINE__);
}

}  // namespace

bool VellReadyClassType(const Ve::ClassInfo* info) {
  PyTypeObject* type = info ? info->pyType : nullptr;
  if (!type) {
    PyErr_SetString(PyExc_TypeError, kNoPythonTypeText);
    return false;
  }
  if (type->tp_flags & Py_TPFLAGS_READY) return true;
  PyTypeObject* base = InitPyType();
  if (!base) return false;
  // Base and tables must be in place before PyType_Ready, which inherits the missing slots from
  // tp_base.
  type->tp_base = base;
  const VellPyProtocols& protocols = Protocols()[static_cast<size_t>(VellGetPyTypeSetup(type))];
  type->tp_as_number = protocols.number;
  type->tp_as_sequence = protocols.sequence;
  type->tp_as_mapping = protocols.mapping;
  type->tp_iter = protocols.iter;
  return PyType_Ready(type) == 0 && AddClassDocs(type, info);
}

void VellSetPyTypeProtocols(VellPyTypeSetup setup, const VellPyProtocols& protocols) {
  Protocols()[static_cast<size_t>(setup)] = protocols;
}

// The common type has WrapperDealloc too, so it needs the separate pointer test to count as plain.
VellPyTypeSetup VellGetPyTypeSetup(const PyTypeObject* type) {
  // Only class types (set up by VellInitializePyType, which gives them the wrapper's slots) have
  // a binding record; any other type is plain.
  if (!type || type == VePyTypePtr || type->tp_dealloc != WrapperDealloc)
    return VellPyTypeSetup::Plain;
  return BindingOfType(const_cast<PyTypeObject*>(type))->setup;
}

// ---- class types ------------------------------------------------------------------------

void VellInitializePyType(PyTypeObject* type, const Ve::Clsid* clsid, const char* doc,
                          const Ve::InterfaceEntry* interfaces, newfunc constructor) {
  ZORAssert(type, "pyType", kAssertModule);
  ZORAssert(interfaces, "interfaces", kAssertModule);
  ZORAssert(clsid, "clsid", kAssertModule);
  if (!type || !clsid) return;
  ZORAssert(clsid->GetModule(), "clsid->GetModule()", kAssertModule);
  ZORAssert(clsid->GetName(), "clsid->GetName()", kAssertModule);
  const std::string name = std::string(clsid->GetModule()) + "." + clsid->GetName();
  Py_SET_REFCNT(type, 2);
  // The type keeps this pointer, so the name is copied out of the local string.
  type->tp_name = CopyName(name.c_str(), "PyTypeObject/tp_name");
  // Must precede any VellGetPyTypeSetup call for this type, which recognises class types by the
  // tp_dealloc set here.
  FillWrapperSlots(type);
  BindingOfType(type)->setup = SetupFor(interfaces);
  type->tp_new = constructor;
  type->tp_doc = doc ? doc : "";
}

// ---- the slot table ---------------------------------------------------------------------

namespace {

// Only the common type lists __dir__; class types inherit it through tp_base.
PyMethodDef s_wrapperMethods[] = {
    {"__dir__", WrapperDir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The slots every wrapper type shares.
void FillWrapperSlots(PyTypeObject* t) {
  // The same size for each wrapper type is what lets the registry reuse a released block for
  // another class.
  t->tp_basicsize = sizeof(VellPythonObject);
  t->tp_itemsize = 0;
  // Without the GC flag, instances match the registry's PyObject_New and PyObject_Free; without
  // the base-type flag, Python code can't subclass them.
  t->tp_flags = Py_TPFLAGS_DEFAULT;
  t->tp_weaklistoffset = offsetof(VellPythonObject, weakList);
  t->tp_dealloc = WrapperDealloc;
  t->tp_getattro = WrapperGetAttr;
  t->tp_setattro = WrapperSetAttr;
  t->tp_repr = WrapperRepr;
  t->tp_str = WrapperStr;
  // Hash and compare are set together: a type with only one of them inherits neither.
  t->tp_hash = WrapperHash;
  t->tp_richcompare = WrapperRichCompare;
}

PyTypeObject s_wrapperType = PyCpp::StaticType();

}  // namespace

PyTypeObject* InitPyType() {
  if (VePyTypePtr) return VePyTypePtr;
  PyTypeObject* t = &s_wrapperType;
  t->tp_name = CopyName("vell.VellWrapper", "InitPyType/name");
  FillWrapperSlots(t);
  t->tp_methods = s_wrapperMethods;
  if (PyType_Ready(t) < 0) return nullptr;
  // Published only once ready, so a failed attempt returns null and the next call tries again,
  // while later calls skip the hook installation.
  VePyTypePtr = t;
  InstallObjectHooks();
  return t;
}
