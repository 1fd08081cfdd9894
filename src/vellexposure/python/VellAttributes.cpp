// Attributes: the read chain and the write chain in their fixed order (a name the read chain
// refuses is then looked up on the type), and the common read and write through the per-class
// name table (a plain member, on a class without IPythonMethods, of an object without a deco:
// one probe).
#include <cstring>

#include "PyCpp.h"
#include "VellSmartPtr.h"
#include "python/VellBindingInternal.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPythonInterfaces.h"

namespace VellBinding {

// The name prefixes of the chains: "_parent_" reads and writes the class's own tables (no deco),
// "_nosetattr_" tells the deco's pre-set step not to call a Python __setattr__.
constexpr char kParentPrefix[] = "_parent_";
constexpr char kNoSetAttrPrefix[] = "_nosetattr_";
constexpr char kKlassName[] = "__klass__";

// Strips the prefix from the name; false (name untouched) when it does not start with it.
template <size_t N>
bool HasPrefix(const char*& name, const char (&prefix)[N]) {
  if (std::strncmp(name, prefix, N - 1) != 0) return false;
  name += N - 1;
  return true;
}

PyObject* AttributeErrorOf(const char* name) {
  PyErr_SetString(PyExc_AttributeError, name);
  return nullptr;
}

// The attribute name as text; a name with an embedded NUL names nothing (it must not be
// taken for its prefix). Slot wrappers hand on any object as the name.
const char* NameText(PyObject* nameObject) {
  if (!PyUnicode_Check(nameObject)) [[unlikely]] {
    PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(nameObject, &size);
  if (name && std::strlen(name) != static_cast<size_t>(size)) {
    PyErr_SetObject(PyExc_AttributeError, nameObject);
    return nullptr;
  }
  return name;
}

// ---- reading ----------------------------------------------------------------------------

PyObject* ReadValue(VellPythonObject* self, const VellRttiValue* v, const Ve::VarHandler* handler,
                    VellFastMethod arrayForm) {
  switch (v->mType) {
    case VellRttiValue::Member: {
      const void* var = reinterpret_cast<const char*>(self->mObj) + v->memberOffset;
      if (handler) {
        PyObject* out = nullptr;
        handler->ConvertToPython(v->var, var, &out);
        return out;
      }
      return VellConvertValueToPython(v->var, var);
    }
    case VellRttiValue::PyProperty:
      if (!(v->var->editflags & Ve::EditRead)) {
        PyErr_Format(PyExc_AttributeError, "Python property '%s' is not gettable", v->name);
        return nullptr;
      }
      return v->var->getter(reinterpret_cast<PyObject*>(self));
    case VellRttiValue::PyMethod:
      if (v->method->ml_flags == METH_VARARGS || v->method->ml_flags == METH_NOARGS)
        return VellNewBoundMethodLocal(v->method, reinterpret_cast<PyObject*>(self), arrayForm);
      return PyCFunction_NewEx(v->method, reinterpret_cast<PyObject*>(self), nullptr);
  }
  return nullptr;
}

PyObject* MethodNames(ClassBinding* b) {
  if (b->rtti) return b->rtti->GetMethodNames();
  return PyList_New(0);
}

// The special names of step 5, in the order __members__ lists them. "__klass__" answers only
// for an object with a deco (and is listed only then).
struct SpecialName {
  const char* name;
  PyObject* (*read)(VellPythonObject* self, ClassBinding* b, void* deco);
  bool decoOnly;
};

const SpecialName kSpecialNames[] = {
    {"__doc__",
     [](VellPythonObject* self, ClassBinding*, void*) {
       const char* description = self->mObj->ClassType()->description;
       return PyCpp::FromUtf8(description ? description : "");
     },
     false},
    {"__typename__",
     [](VellPythonObject* self, ClassBinding*, void*) {
       return PyCpp::FromUtf8(self->mObj->ClassType()->clsid->GetName());
     },
     false},
    {"__velltype__",
     [](VellPythonObject* self, ClassBinding*, void*) {
       const Ve::Clsid* clsid = self->mObj->ClassType()->clsid;
       return PyUnicode_FromFormat("%s.%s", clsid->GetModule(), clsid->GetName());
     },
     false},
    {"__members__",
     [](VellPythonObject* self, ClassBinding*, void* deco) {
       return MemberNames(self, deco != nullptr);
     },
     false},
    {"__methods__", [](VellPythonObject*, ClassBinding* b, void*) { return MethodNames(b); },
     false},
    {"__iroot__",
     [](VellPythonObject* self, ClassBinding*, void*) {
       return PyCapsule_New(self->mObj, "__iroot__", nullptr);
     },
     false},
    {kKlassName, [](VellPythonObject*, ClassBinding*, void* deco) { return s_deco.klass(deco); },
     true},
};

PyObject* MemberNames(VellPythonObject* self, bool hasDeco) {
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  auto append = [&](const char* name) {
    PyCpp::Ref text = PyCpp::Ref::Steal(PyCpp::FromUtf8(name));
    return text && PyList_Append(list.get(), text.get()) == 0;
  };
  for (const SpecialName& special : kSpecialNames)
    if ((hasDeco || !special.decoOnly) && !append(special.name)) return nullptr;
  for (const Ve::ClassInfo* c = self->mObj->ClassType(); c; c = c->parent)
    for (const Ve::VarEntry* m = c->members; m && m->name; ++m)
      if (!(m->editflags & Ve::EditHidden) && !append(m->name)) return nullptr;
  return list.release();
}

// One of the special names; *handled false for a name that is not one of them.
PyObject* ReadSpecialName(VellPythonObject* self, ClassBinding* b, const char* name, void* deco,
                          bool* handled) {
  for (const SpecialName& special : kSpecialNames) {
    if (std::strcmp(name, special.name) != 0) continue;
    if (special.decoOnly && !(deco && s_deco.klass)) break;
    *handled = true;
    return special.read(self, b, deco);
  }
  *handled = false;
  return nullptr;
}

// Calls one of the class's own Python methods with an argument tuple.
PyObject* CallClassMethod(VellPythonObject* self, PyMethodDef* method, PyObject* args) {
  if (!args) return nullptr;
  PyCpp::Ref owned = PyCpp::Ref::Steal(args);
  return method->ml_meth(reinterpret_cast<PyObject*>(self), owned.get());
}

// A name the chain refused, looked up as Python's generic lookup would (a wrapper has no
// instance dictionary, so only the type's): o.__class__, the slot wrappers (__len__,
// __getitem__, ...), the descriptors of the type's dictionary. The refusal is the pending
// AttributeError of a last-resort __getattr__, or none when nothing answered; when the type
// has no such attribute either, that error stands (none: AttributeError with the name alone).
[[gnu::cold]] PyObject* TypeAttribute(VellPythonObject* self, PyObject* nameObject,
                                      const char* name) {
  VellPyErrorKeeper refusal;
  PyCpp::Ref attr = PyCpp::Ref::Borrow(_PyType_Lookup(Py_TYPE(self), nameObject));
  if (!attr) {
    if (refusal.HasError()) return nullptr;  // the refusal stands
    refusal.Discard();
    return AttributeErrorOf(name);
  }
  refusal.Discard();
  descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get;
  if (!get) return attr.release();
  return get(attr.get(), reinterpret_cast<PyObject*>(self),
             reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// A last-resort __getattr__ that raised AttributeError has refused the name.
inline bool Refused(PyObject* result) {
  return !result && PyErr_ExceptionMatches(PyExc_AttributeError);
}

PyObject* GetAttrChain(VellPythonObject* self, ClassBinding* b, PyObject* nameObject,
                       bool typeFallback) {
  const char* name = NameText(nameObject);
  if (!name) return nullptr;
  const bool parentOnly = HasPrefix(name, kParentPrefix);
  IRoot* obj = self->mObj;
  void* deco = DecoOf(obj);

  if (!parentOnly && deco && s_deco.getAttr) {
    bool handled = false;
    PyObject* result =
        s_deco.getAttr(deco, reinterpret_cast<PyObject*>(self), nameObject, name, &handled);
    if (handled) return result;
  }
  if (auto methods = PythonMethodsOf(b, obj)) {
    bool handled = false;
    PyObject* result = methods->GetAttr(name, &handled);
    if (handled) return result;
  }
  if (name[0] == '_') {
    bool handled = false;
    PyObject* result = ReadSpecialName(self, b, name, deco, &handled);
    if (handled) return result;
  }
  if (const VellRttiValue* v = b->rtti ? b->rtti->Find(name) : nullptr)
    return ReadValue(
        self, v, nullptr,
        v->mType == VellRttiValue::PyMethod ? VellFindFastMethod(v->method->ml_meth) : nullptr);
  PyObject* result = nullptr;
  if (!parentOnly && deco && s_deco.getAttrFallback) {
    bool handled = false;
    result = s_deco.getAttrFallback(deco, reinterpret_cast<PyObject*>(self), name, &handled);
    if (handled && !(typeFallback && Refused(result))) return result;
  }
  if (b->getattrMethod && !Refused(result)) {
    result = CallClassMethod(self, b->getattrMethod, Py_BuildValue("(s)", name));
    if (!(typeFallback && Refused(result))) return result;
  }
  return typeFallback ? TypeAttribute(self, nameObject, name) : AttributeErrorOf(name);
}

// Learns a plain name on its first read or write, so the next one takes the common path.
const Resolved* Learn(ClassBinding* b, PyObject* nameObject) {
  // Interned names only (the table compares pointers); anything else goes down the chain.
  if (!b->rtti || !PyUnicode_CheckExact(nameObject) || !PyUnicode_CHECK_INTERNED(nameObject))
    return nullptr;
  const char* name = NameText(nameObject);
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  if (name[0] == '_') return nullptr;
  const VellRttiValue* v = b->rtti->Find(name);
  if (!v) return nullptr;
  const Ve::VarHandler* handler =
      v->mType == VellRttiValue::Member ? Ve::GetVarHandler(v->var->type) : nullptr;
  const bool member = v->mType == VellRttiValue::Member;
  const MemberReader reader = member ? ReaderFor(v->var->type) : nullptr;
  const MemberWriter writer = member ? WriterFor(v->var) : nullptr;
  const VellFastMethod arrayForm =
      v->mType == VellRttiValue::PyMethod ? VellFindFastMethod(v->method->ml_meth) : nullptr;
  b->names.Insert(nameObject, Resolved{v, handler, reader, writer, v->memberOffset, arrayForm});
  return b->names.Find(nameObject);
}

// The name's entry in the class's table, learned now when it is a plain name not seen before.
inline const Resolved* Known(ClassBinding* b, PyObject* nameObject) {
  const Resolved* r = b->names.Find(nameObject);
  return r ? r : Learn(b, nameObject);
}

PyObject* WrapperGetAttr(PyObject* selfObject, PyObject* nameObject) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  IRoot* obj = VellSelf(selfObject);
  if (!obj) return nullptr;
  ClassBinding* b = BindingOf(self);
  if (!b->pythonMethods && !DecoOf(obj)) {
    if (const Resolved* r = Known(b, nameObject)) {
      if (r->reader) return r->reader(reinterpret_cast<const char*>(obj) + r->memberOffset);
      return VellLeave(ReadValue(self, r->value, r->handler, r->arrayForm));
    }
  }
  return VellLeave(GetAttrChain(self, b, nameObject, true));
}

}  // namespace VellBinding

PyObject* VellGetOwnAttr(PyObject* wrapper, const char* name) {
  using namespace VellBinding;
  auto* self = reinterpret_cast<VellPythonObject*>(wrapper);
  PyCpp::Ref nameObject = PyCpp::Ref::Steal(PyUnicode_InternFromString(name));
  PyObject* attr = nameObject && VellIsWrapper(wrapper) && VellSelf(wrapper)
                       ? VellLeave(GetAttrChain(self, BindingOf(self), nameObject.get(), false))
                       : nullptr;
  if (!attr) PyErr_Clear();
  return attr;
}

namespace VellBinding {

// ---- writing ----------------------------------------------------------------------------

int WriteMember(VellPythonObject* self, const VellRttiValue* v, const Ve::VarHandler* handler,
                PyObject* value) {
  const Ve::VarEntry* entry = v->var;
  if (v->mType == VellRttiValue::PyProperty) {
    if (!entry->setter) {
      PyErr_Format(PyExc_AttributeError, "Python property '%s' is not settable", v->name);
      return -1;
    }
    PyObject* result = entry->setter(reinterpret_cast<PyObject*>(self), value);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
  }
  if (!(entry->editflags & Ve::EditWrite)) {
    PyErr_Format(PyExc_AttributeError, "Python property '%s' is read-only", v->name);
    return -1;
  }
  void* var = reinterpret_cast<char*>(self->mObj) + v->memberOffset;
  if (!(handler ? StoreValue(handler, entry, var, value)
                : VellConvertValueFromPython(entry, var, value)))
    return -1;
  if (entry->editflags & Ve::EditNotify) {
    if (VellQueried<INotify> notify{self->mObj}) {
      if (!notify->OnMemberChanged(var)) {
        if (!PyErr_Occurred()) AttributeErrorOf(v->name);
        return -1;
      }
    }
  }
  return 0;
}

// A failing step that set no Python error still has to raise something.
int Failed(const char* name) {
  if (!PyErr_Occurred()) AttributeErrorOf(name);
  return -1;
}

int SetKlass(VellPythonObject* self, PyObject* value, bool* handled) {
  void** header = HeaderOf(self->mObj);
  *handled = true;
  if (!header) {
    if (!value) {
      *handled = false;
      return 0;
    }
    PyErr_SetString(PyExc_AttributeError,
                    "Can't set attribute __klass__ on a automatic vell object");
    return -1;
  }
  if (!value) {
    if (!header[0]) {
      *handled = false;
      return 0;
    }
    void* old = header[0];
    header[0] = nullptr;
    RemoveDecoSlot(header);
    if (s_deco.destroy) s_deco.destroy(old);
    return 0;
  }
  if (!s_deco.create) {
    PyErr_SetString(PyExc_TypeError, "Python class extensions are not available");
    return -1;
  }
  bool noClass = false;
  void* deco = s_deco.create(reinterpret_cast<PyObject*>(self), value, &noClass);
  if (!deco) return Failed(kKlassName);
  if (noClass) {
    if (s_deco.destroy) s_deco.destroy(deco);
    return Failed(kKlassName);
  }
  void* old = header[0];
  header[0] = deco;
  if (old) {
    if (s_deco.destroy) s_deco.destroy(old);
  } else {
    AddDecoSlot(header);
  }
  return 0;
}

int SetAttrChain(VellPythonObject* self, ClassBinding* b, PyObject* nameObject, PyObject* value) {
  const char* name = NameText(nameObject);
  if (!name) return -1;
  const bool parentOnly = HasPrefix(name, kParentPrefix);
  const bool noSetAttr = HasPrefix(name, kNoSetAttrPrefix);
  IRoot* obj = self->mObj;  // WrapperSetAttr checked it
  if (auto methods = PythonMethodsOf(b, obj)) {
    bool handled = false;
    const bool ok = methods->SetAttr(name, value, &handled);
    if (handled) return ok ? 0 : Failed(name);
  }
  if (std::strcmp(name, kKlassName) == 0) {
    bool handled = false;
    const int result = SetKlass(self, value, &handled);
    if (handled) return result;
  }
  void* deco = parentOnly ? nullptr : DecoOf(obj);
  auto postSet = [&]() -> int {
    void* d = DecoOf(obj);
    return d && s_deco.postSet ? s_deco.postSet(d, reinterpret_cast<PyObject*>(self), name, value)
                               : 0;
  };
  // The deco's pre-set step: true when it ended the write, with *result.
  auto preSet = [&](VellPreSetPhase phase, int* result) {
    bool handled = false;
    *result = s_deco.preSet(deco, reinterpret_cast<PyObject*>(self), name, value, noSetAttr, phase,
                            &handled);
    if (*result == 0 && handled) *result = postSet();
    return *result != 0 || handled;
  };
  const bool decoSets = deco && s_deco.preSet;
  int result = 0;
  if (decoSets && preSet(VellPreSetPhase::BeforeTables, &result)) return result;
  const VellRttiValue* v = b->rtti ? b->rtti->FindMember(name) : nullptr;
  if (!v) {
    if (decoSets) {
      if (preSet(VellPreSetPhase::NameNotFound, &result)) return result;
      AttributeErrorOf(name);
      return -1;
    }
    PyMethodDef* method = value ? b->setattrMethod : b->delattrMethod;
    if (!method) {
      AttributeErrorOf(name);
      return -1;
    }
    PyObject* result = CallClassMethod(
        self, method, value ? Py_BuildValue("(sO)", name, value) : Py_BuildValue("(s)", name));
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
  }
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "Can't delete vell attribute %s", name);
    return -1;
  }
  if (WriteMember(self, v, nullptr, value) < 0) return -1;
  return postSet();
}

int WrapperSetAttr(PyObject* selfObject, PyObject* nameObject, PyObject* value) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  IRoot* obj = VellSelf(selfObject);
  if (!obj) return -1;
  ClassBinding* b = BindingOf(self);
  // The common write (a plain member stored, not deleted, on a class without IPythonMethods, of
  // an object without a deco) takes the name table; a value the direct writer does not take, a
  // member without one and every other name go on down the full path.
  const Resolved* r = value && !b->pythonMethods && !DecoOf(obj) ? Known(b, nameObject) : nullptr;
  if (r && r->writer && r->writer(reinterpret_cast<char*>(obj) + r->memberOffset, value)) return 0;
  // The direct writers run no Python code; everything below may, and that code may drop the
  // object's last lock: the write holds one of its own until it is over.
  const VellSmartPtr<IRoot> held(obj);
  if (r && r->value->mType != VellRttiValue::PyMethod)
    return LeaveWrite(WriteMember(self, r->value, r->handler, value));
  return LeaveWrite(SetAttrChain(self, b, nameObject, value));
}

}  // namespace VellBinding
