// Bound Python methods of engine classes, and the descriptors of those methods in their class
// types.
#include "python/VellBoundMethod.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "PyCpp.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"

namespace {

// One method bound to one object, as o.Method yields it. The fields are set in
// VellNewBoundMethodLocal, and BoundCall reads them back when the object is called.
struct VellBoundMethodObject {
  // A strong reference, taken at creation and dropped in BoundDealloc, so the wrapper lives at
  // least as long as the bound method.
  PyObject_HEAD PyObject* self;
  // Borrowed: the definition is neither copied nor freed here, so it must outlive every bound
  // method made from it.
  PyMethodDef* def;
  // Python finds the call entry in the instance itself, through tp_vectorcall_offset, so each new
  // object must have it filled in.
  vectorcallfunc vectorcall;
  // Null when the method has no array form; CallMethod then goes through ml_meth.
  VellFastMethod arrayForm;
};

constexpr size_t kFreeListSize = 64;
// Dead blocks whose self is already released, reused last in, first out. At most 64 wait here;
// with 64 waiting, the next one to die is freed. The list has no lock of its own and relies on the
// GIL.
std::vector<VellBoundMethodObject*> s_freeList;

PyTypeObject s_type = PyCpp::StaticType();

// Every call of a class's method, bound or through its type, comes here, so that each leaves
// through the same checks and null-result conversion.
inline PyObject* CallMethod(PyMethodDef* def, VellFastMethod arrayForm, PyObject* self,
                            PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
  // An empty kwnames tuple counts as no keywords.
  if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", def->ml_name);
    return nullptr;
  }
  // The array form receives the caller's argument array as it stands, so no tuple is built.
  if (arrayForm) return arrayForm(self, args, count);
  // A method kept past its object's end must not reach a hand-written body that takes the
  // object for granted (the typed bodies check for themselves).
  if (VellIsWrapper(self) && !VellSelf(self)) return nullptr;
  if (def->ml_flags & METH_NOARGS) {
    if (count != 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", def->ml_name, count);
      return nullptr;
    }
    return VellLeave(def->ml_meth(self, nullptr));
  }
  PyCpp::Ref tuple = PyCpp::Ref::Steal(PyTuple_New(count));
  if (!tuple) return nullptr;
  // PyTuple_SET_ITEM steals a reference while the caller keeps its own to each argument, hence the
  // Py_NewRef.
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
  // A hand-written method that fails without a Python error still raises something.
  return VellLeave(def->ml_meth(self, tuple.get()));
}

// The vectorcall entry of a bound method. nargsf may carry a flag bit beside the count, which
// PyVectorcall_NARGS strips.
PyObject* BoundCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* bound = reinterpret_cast<VellBoundMethodObject*>(callable);
  return CallMethod(bound->def, bound->arrayForm, bound->self, args, PyVectorcall_NARGS(nargsf),
                    kwnames);
}

void BoundDealloc(PyObject* object) {
  auto* bound = reinterpret_cast<VellBoundMethodObject*>(object);
  // Releasing self can run other deallocations, even of another bound method. It comes before the
  // block is listed, so nothing can take the block for reuse while it is still being torn down.
  Py_CLEAR(bound->self);
  if (s_freeList.size() < kFreeListSize)
    s_freeList.push_back(bound);
  else
    PyObject_Free(bound);
}

PyObject* BoundRepr(PyObject* object) {
  auto* bound = reinterpret_cast<VellBoundMethodObject*>(object);
  return PyUnicode_FromFormat("<built-in method %s of %s object at %p>", bound->def->ml_name,
                              Py_TYPE(bound->self)->tp_name, bound->self);
}

// Two reads of o.Method may give two objects, which still compare equal: same object by identity,
// same definition. Ordering operators get NotImplemented.
PyObject* BoundRichCompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(b) != &s_type) Py_RETURN_NOTIMPLEMENTED;
  auto* x = reinterpret_cast<VellBoundMethodObject*>(a);
  auto* y = reinterpret_cast<VellBoundMethodObject*>(b);
  const bool equal = x->self == y->self && x->def == y->def;
  // For Py_NE on unequal methods, false == false gives True; for Py_EQ on them, true == false
  // gives False.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Built from the same two parts BoundRichCompare compares, so equal bound methods hash alike. It
// fails when the object itself cannot be hashed.
Py_hash_t BoundHash(PyObject* object) {
  auto* bound = reinterpret_cast<VellBoundMethodObject*>(object);
  Py_hash_t h = PyObject_Hash(bound->self);
  if (h == -1) return -1;
  h ^= _Py_HashPointer(bound->def);
  // -1 is how a hash slot reports an error, so a result that happens to be -1 becomes -2.
  return h == -1 ? -2 : h;
}

PyObject* GetName(PyObject* object, void*) {
  return PyUnicode_FromString(reinterpret_cast<VellBoundMethodObject*>(object)->def->ml_name);
}

// Uses the type of the bound object, which may be a subclass of the one that holds the method;
// DescriptorQualName names the owner instead.
PyObject* GetQualName(PyObject* object, void*) {
  auto* bound = reinterpret_cast<VellBoundMethodObject*>(object);
  return PyUnicode_FromFormat("%s.%s", _PyType_Name(Py_TYPE(bound->self)), bound->def->ml_name);
}

PyObject* GetDoc(PyObject* object, void*) {
  const char* doc = reinterpret_cast<VellBoundMethodObject*>(object)->def->ml_doc;
  if (!doc) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}

PyObject* GetSelf(PyObject* object, void*) {
  return Py_NewRef(reinterpret_cast<VellBoundMethodObject*>(object)->self);
}

PyGetSetDef s_getset[] = {
    {"__name__", GetName, nullptr, nullptr, nullptr},
    {"__qualname__", GetQualName, nullptr, nullptr, nullptr},
    {"__doc__", GetDoc, nullptr, nullptr, nullptr},
    {"__self__", GetSelf, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills in and readies the type on first use; later calls stop at the READY flag. On false,
// PyType_Ready has set the Python error. The type has no GC flag, which fits blocks made by
// PyObject_New and released by PyObject_Free.
bool Ready() {
  if (s_type.tp_flags & Py_TPFLAGS_READY) return true;
  s_type.tp_name = "vell.builtin_method";
  s_type.tp_basicsize = sizeof(VellBoundMethodObject);
  s_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  s_type.tp_vectorcall_offset = offsetof(VellBoundMethodObject, vectorcall);
  s_type.tp_call = PyVectorcall_Call;
  s_type.tp_dealloc = BoundDealloc;
  s_type.tp_repr = BoundRepr;
  s_type.tp_richcompare = BoundRichCompare;
  s_type.tp_hash = BoundHash;
  s_type.tp_getset = s_getset;
  return PyType_Ready(&s_type) == 0;
}

// ---- the method's descriptor in its class's type ------------------------------------------

// What the type's dictionary holds for a method: help() and inspect see its name and docstring,
// type(o).Method(o, ...) calls it, and a read through the type binds it as o.Method does.
struct VellMethodDescriptorObject {
  // A strong reference, dropped in DescriptorDealloc. AppliesTo checks objects against this type.
  PyObject_HEAD PyTypeObject* owner;
  PyMethodDef* def;
  VellFastMethod arrayForm;
  vectorcallfunc vectorcall;
};

PyTypeObject s_descriptorType = PyCpp::StaticType();

VellMethodDescriptorObject* AsDescriptor(PyObject* object) {
  return reinterpret_cast<VellMethodDescriptorObject*>(object);
}

// Whether a call or a read may apply the method to the object; false, with Python's own text,
// when it may not.
bool AppliesTo(VellMethodDescriptorObject* d, PyObject* object) {
  // Instances of subclasses pass too.
  if (PyObject_TypeCheck(object, d->owner)) return true;
  PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
               d->def->ml_name, d->owner->tp_name, Py_TYPE(object)->tp_name);
  return false;
}

// The first positional argument is the object. For type(o).Method(o, 1, 2) the count is 3: args[0]
// is o, and CallMethod gets args + 1 with a count of 2.
PyObject* DescriptorCall(PyObject* callable, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames) {
  VellMethodDescriptorObject* d = AsDescriptor(callable);
  const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
  if (count < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument", d->owner->tp_name,
                 d->def->ml_name);
    return nullptr;
  }
  // The method body casts its self without knowing where it came from, so the type check must come
  // before the call.
  if (!AppliesTo(d, args[0])) return nullptr;
  return CallMethod(d->def, d->arrayForm, args[0], args + 1, count - 1, kwnames);
}

PyObject* DescriptorGet(PyObject* descriptor, PyObject* object, PyObject*) {
  VellMethodDescriptorObject* d = AsDescriptor(descriptor);
  // With no object, as in a read on the type itself, the descriptor is its own result and stays
  // unbound.
  if (!object) return Py_NewRef(descriptor);
  if (!AppliesTo(d, object)) return nullptr;
  return VellNewBoundMethodLocal(d->def, object, d->arrayForm);
}

void DescriptorDealloc(PyObject* object) {
  Py_XDECREF(AsDescriptor(object)->owner);
  PyObject_Free(object);
}

PyObject* DescriptorRepr(PyObject* object) {
  VellMethodDescriptorObject* d = AsDescriptor(object);
  return PyUnicode_FromFormat("<method '%s' of '%s' objects>", d->def->ml_name, d->owner->tp_name);
}

PyObject* DescriptorName(PyObject* object, void*) {
  return PyUnicode_FromString(AsDescriptor(object)->def->ml_name);
}

PyObject* DescriptorQualName(PyObject* object, void*) {
  VellMethodDescriptorObject* d = AsDescriptor(object);
  return PyUnicode_FromFormat("%s.%s", _PyType_Name(d->owner), d->def->ml_name);
}

PyObject* DescriptorDoc(PyObject* object, void*) {
  const char* doc = AsDescriptor(object)->def->ml_doc;
  // An empty docstring reads as None here, whereas GetDoc returns it as an empty string.
  if (!doc || !*doc) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}

PyObject* DescriptorOwner(PyObject* object, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(AsDescriptor(object)->owner));
}

PyGetSetDef s_descriptorGetSet[] = {
    {"__name__", DescriptorName, nullptr, nullptr, nullptr},
    {"__qualname__", DescriptorQualName, nullptr, nullptr, nullptr},
    {"__doc__", DescriptorDoc, nullptr, nullptr, nullptr},
    {"__objclass__", DescriptorOwner, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool DescriptorTypeReady() {
  PyTypeObject& t = s_descriptorType;
  if (t.tp_flags & Py_TPFLAGS_READY) return true;
  t.tp_name = "vell.method_descriptor";
  t.tp_basicsize = sizeof(VellMethodDescriptorObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  t.tp_vectorcall_offset = offsetof(VellMethodDescriptorObject, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_dealloc = DescriptorDealloc;
  t.tp_repr = DescriptorRepr;
  t.tp_getset = s_descriptorGetSet;
  t.tp_descr_get = DescriptorGet;
  return PyType_Ready(&t) == 0;
}

}  // namespace

namespace {
// Array forms by tuple form; filled by static initialisers of every module with typed methods.
std::unordered_map<PyCFunction, VellFastMethod>& ArrayForms() {
  // Created at the first call, so static initialisers can register in whatever order they run. It
  // is never deleted, so look-ups during shutdown still find it.
  static auto* forms = new std::unordered_map<PyCFunction, VellFastMethod>;
  return *forms;
}
}  // namespace

// Registering the same tuple form again replaces its array form.
void VellRegisterFastMethod(PyCFunction tupleForm, VellFastMethod arrayForm) {
  ArrayForms()[tupleForm] = arrayForm;
}

// Null means no array form is registered, and callers pass that on as it is.
VellFastMethod VellFindFastMethod(PyCFunction tupleForm) {
  auto found = ArrayForms().find(tupleForm);
  return found != ArrayForms().end() ? found->second : nullptr;
}

PyTypeObject* VellBoundMethodType() {
  return Ready() ? &s_type : nullptr;
}

PyObject* VellNewBoundMethod(PyMethodDef* def, PyObject* self, VellFastMethod arrayForm) {
  return VellNewBoundMethodLocal(def, self, arrayForm);
}

// Returns a new reference, or null with a Python error set. self must not be null.
PyObject* VellNewBoundMethodLocal(PyMethodDef* def, PyObject* self, VellFastMethod arrayForm) {
  VellBoundMethodObject* bound;
  if (!s_freeList.empty()) {
    // A listed block was once a live object of this type, so the type is ready and Ready is not
    // called again. PyObject_Init sets the type and a reference count of one.
    bound = s_freeList.back();
    s_freeList.pop_back();
    PyObject_Init(reinterpret_cast<PyObject*>(bound), &s_type);
  } else {
    if (!Ready()) return nullptr;
    bound = PyObject_New(VellBoundMethodObject, &s_type);
    if (!bound) return nullptr;
  }
  // Every field is assigned on both paths: a reused block still holds its former values, and
  // PyObject_New does not clear the fields after the header.
  bound->self = Py_NewRef(self);
  bound->def = def;
  bound->vectorcall = BoundCall;
  bound->arrayForm = arrayForm;
  return reinterpret_cast<PyObject*>(bound);
}

PyObject* VellNewMethodDescriptor(PyTypeObject* owner, PyMethodDef* def) {
  if (!DescriptorTypeReady()) return nullptr;
  VellMethodDescriptorObject* d = PyObject_New(VellMethodDescriptorObject, &s_descriptorType);
  if (!d) return nullptr;
  d->owner = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(owner)));
  d->def = def;
  // Looked up once, here: an array form registered later is not seen by this descriptor.
  d->arrayForm = VellFindFastMethod(def->ml_meth);
  d->vectorcall = DescriptorCall;
  return reinterpret_cast<PyObject*>(d);
}
