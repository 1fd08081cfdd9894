// The wrapper type "vell.VellWrapper": one wrapper per object, the wrapper cache, the attribute
// read and write chains, repr, compare, hash, and the per-class type set-up.
//
// The common read and write (a plain member, on a class without IPythonMethods, of an object
// without a deco) go through a per-class table keyed by the interned name object, so they cost
// one probe; everything else takes the full chain, in its fixed order.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "IVellClasses.h"
#include "PyCpp.h"
#include "TrackableContainer.h"
#include "VellObjectHeader.h"
#include "ZORMemory.h"
#include "ZorAssert.h"
#include "python/VellBoundMethod.h"
#include "python/VellDecoHooks.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPyLog.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellPythonObject.h"
#include "python/VellVarHandler.h"

// Presents native IRoot objects to Python and takes them back. VellWrapObjectForPython readies the
// class's type, makes its ClassBinding and hands out the object's one wrapper, which holds a Lock
// on the object until WrapperDealloc releases it. WrapperGetAttr and WrapperSetAttr try the
// binding's NameTable first and otherwise run GetAttrChain or SetAttrChain through the deco hooks,
// IPythonMethods and the class's rtti. The wrapper map, block cache, deco slots and bindings are
// process-wide state with no lock of their own. VellInitializePyType must fill a class's type
// before VellReadyClassType readies it, and InitPyType installs the hooks for native code.
PyTypeObject* VePyTypePtr = nullptr;

namespace {

constexpr size_t kWrapperCacheSize = 100;

// The containers live for the process (never destroyed: wrappers may be released late at exit).
using WrapperMap = TrackableStdUnorderedMap<IRoot*, VellPythonObject*>;

// Every live wrapper by its object's root (objects with and without a header).
WrapperMap& Wrappers() {
  // Keys are the pointers GetRoot returns, so wrapping through another interface of the same
  // object finds the same wrapper. An entry is null only while VellWrapObjectForPython is still
  // building the wrapper.
  static auto* wrappers =
      new WrapperMap(0, WrapperMap::hasher(), WrapperMap::key_equal(),
                     NamedStdAllocator<WrapperMap::value_type>("VellWrapper/sWrappers"));
  return *wrappers;
}

// Released wrapper blocks kept for reuse by any class.
TrackableStdVector<VellPythonObject*>& WrapperCache() {
  static auto* cache = [] {
    auto* v = new TrackableStdVector<VellPythonObject*>(
        NamedStdAllocator<VellPythonObject*>("VellWrapper/sWrapperCache"));
    // RecycleBlock stops adding at this size, so returning a block to the cache does not have to
    // grow the vector in the middle of a deallocation.
    v->reserve(kWrapperCacheSize);
    return v;
  }();
  return *cache;
}

// Header slots whose word 0 holds a deco, and their number for the hot paths' test.
TrackableStdVector<void**>& Decos() {
  static auto* decos =
      new TrackableStdVector<void**>(NamedStdAllocator<void**>("VellWrapper/sDecos"));
  return *decos;
}
// Mirrors Decos().size(). Every change to the list must refresh it, because DecoOf reports no deco
// at all while it is zero.
size_t s_decoCount = 0;

// Does not look for duplicates: SetKlass calls it only when the slot held no deco before, and
// keeps the entry when one deco replaces another.
void AddDecoSlot(void** header) {
  Decos().push_back(header);
  s_decoCount = Decos().size();
}

void RemoveDecoSlot(void** header) {
  std::erase(Decos(), header);
  s_decoCount = Decos().size();
}

// Any hook may be null until VellSetDecoHooks fills the table, so each one is tested before it is
// called.
VellDecoHooks s_deco;

// Direct readers of the most common member types, skipping the handler's indirection.
using MemberReader = PyObject* (*)(const void* var);
// The readers get the member's final address and do not check its type. ReaderFor must therefore
// pair each one with the matching entry type, or the wrong number of bytes is read.
PyObject* ReadInt(const void* var) {
  return PyLong_FromLong(*static_cast<const int32_t*>(var));
}
PyObject* ReadFloat(const void* var) {
  return PyFloat_FromDouble(*static_cast<const float*>(var));
}
PyObject* ReadDouble(const void* var) {
  return PyFloat_FromDouble(*static_cast<const double*>(var));
}
PyObject* ReadBool(const void* var) {
  return PyBool_FromLong(*static_cast<const bool*>(var));
}

// Direct writers of the same types; false (nothing stored) sends the write down the full path,
// which produces the error.
using MemberWriter = bool (*)(void* var, PyObject* value);
bool WriteInt(void* var, PyObject* value) {
  return VellPyDetail::CompactInt(value, *static_cast<int32_t*>(var));
}
// Takes exact Python floats only. Assigning the int 1 to a double member returns false here, and
// WrapperSetAttr then lets the member's handler decide whether and how to convert it.
bool WriteDouble(void* var, PyObject* value) {
  if (!PyFloat_CheckExact(value)) return false;
  *static_cast<double*>(var) = PyFloat_AS_DOUBLE(value);
  return true;
}
bool WriteFloat(void* var, PyObject* value) {
  if (!PyFloat_CheckExact(value)) return false;
  *static_cast<float*>(var) = static_cast<float>(PyFloat_AS_DOUBLE(value));
  return true;
}
bool WriteBool(void* var, PyObject* value) {
  // Compares with the two bool singletons, so 1 or 0 is not stored here and goes on to the
  // handler.
  if (value != Py_True && value != Py_False) return false;
  *static_cast<bool*>(var) = value == Py_True;
  return true;
}

MemberWriter WriterFor(const Ve::VarEntry* entry) {
  // Only plain writable members: notify and read-only ones take the full path.
  if ((entry->editflags & (Ve::EditWrite | Ve::EditNotify)) != Ve::EditWrite) return nullptr;
  // A null writer is no error; it only means that WrapperSetAttr goes straight to WriteMember for
  // this name.
  switch (entry->type) {
    case Ve::VarInt:
      return WriteInt;
    case Ve::VarFloat:
      return WriteFloat;
    case Ve::VarDouble:
      return WriteDouble;
    case Ve::VarBool:
      return WriteBool;
    default:
      return nullptr;
  }
}

MemberReader ReaderFor(int32_t type) {
  // Types without a direct reader return null, and ReadValue then converts them through the
  // handler kept in Resolved.
  switch (type) {
    case Ve::VarInt:
      return ReadInt;
    case Ve::VarFloat:
      return ReadFloat;
    case Ve::VarDouble:
      return ReadDouble;
    case Ve::VarBool:
      return ReadBool;
    default:
      return nullptr;
  }
}

// A name resolved in a class's index, ready for the common read and write.
struct Resolved {
  // Points into the class's rtti and is not owned, so the rtti must outlive the table.
  const VellRttiValue* value;
  const Ve::VarHandler* handler;  // members only
  MemberReader reader;            // members of the common types only
  MemberWriter writer;
  uint32_t memberOffset;
  VellFastMethod arrayForm;  // typed methods only
};

// Open addressing over interned name objects (each held by the table), power-of-two sized.
class NameTable {
 public:
  // Compares pointers, not text: an equal string that is a different object is a miss. The result
  // points into m_slots and is valid only until the next Insert, which may move the slots.
  const Resolved* Find(PyObject* name) const {
    if (m_slots.empty()) return nullptr;
    // The loop needs no bound because Insert keeps at least half of the slots empty, so the probe
    // meets either the name or a free slot. Masking wraps the index round from the last slot to
    // the first.
    for (size_t i = Hash(name) & m_mask;; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.name == name) return &s.resolved;
      if (!s.name) return nullptr;
    }
  }

  // Does not check whether the name is already present; Learn calls it only after Find has missed.
  // The table keeps a reference to the name, so its address cannot be reused by another string and
  // match by mistake.
  void Insert(PyObject* name, const Resolved& resolved) {
    // Keeps the load at one half or less. With 16 slots the eighth name still fits, as 8 * 2 = 16,
    // while the ninth gives 18 and doubles the table to 32 first. An empty table gives 2 > 0 and
    // so gets its first 16 slots.
    if ((m_count + 1) * 2 > m_slots.size()) Grow();
    for (size_t i = Hash(name) & m_mask;; i = (i + 1) & m_mask) {
      if (!m_slots[i].name) {
        Py_INCREF(name);
        m_slots[i] = Slot{name, resolved};
        ++m_count;
        return;
      }
    }
  }

 private:
  struct Slot {
    // Null marks a free slot. Names are never removed, so a free slot reliably ends a probe
    // sequence.
    PyObject* name = nullptr;
    Resolved resolved{};
  };
  // The low four bits of an object address carry little information because of alignment, so they
  // are dropped. The multiplication spreads the rest, and the final shift brings better mixed high
  // bits down to where m_mask selects.
  static size_t Hash(PyObject* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20;
  }

  // Doubling from 16 keeps the size a power of two, which the masking in Find and Insert depends
  // on.
  void Grow() {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    m_mask = m_slots.size() - 1;
    // Insert counts each name again as it is moved over. The new table is at most a quarter full
    // at that point, so these calls cannot start another Grow.
    m_count = 0;
    for (const Slot& s : old)
      if (s.name) {
        Insert(s.name, s.resolved);
        Py_DECREF(s.name);  // Insert took its own
      }
  }

  std::vector<Slot> m_slots;
  size_t m_mask = 0;
  size_t m_count = 0;
};

// What the wrapper keeps per class, beside the class's record.
struct ClassBinding {
  const Ve::ClassInfo* info = nullptr;
  VellRttiType* rtti = nullptr;
  // When set, reads and writes skip the name table, since the object itself may answer for any
  // name.
  bool pythonMethods = false;  // the class offers IPythonMethods
  // The three class methods below are null when the class has none; the chains then end in an
  // AttributeError.
  PyMethodDef* getattrMethod = nullptr;
  PyMethodDef* setattrMethod = nullptr;
  PyMethodDef* delattrMethod = nullptr;
  NameTable names;
};

std::unordered_map<PyTypeObject*, ClassBinding*>& Bindings() {
  // Bindings are never removed or freed, which lets BindingOf keep a plain pointer to the last one
  // it returned.
  static auto* bindings = new std::unordered_map<PyTypeObject*, ClassBinding*>;
  return *bindings;
}

bool OffersInterface(const Ve::ClassInfo* info, const Ve::IID& iid) {
  // Walks from the class up through its parents, so an inherited interface counts too. Each
  // interface table ends at an entry with a null iid.
  for (; info; info = info->parent)
    for (const Ve::InterfaceEntry* e = info->interfaces; e && e->iid; ++e)
      if (*e->iid == iid) return true;
  return false;
}

PyMethodDef* MethodOf(VellRttiType* rtti, const char* name) {
  // A member or property of that name does not count: only a Python method has a PyMethodDef to
  // return.
  const VellRttiValue* v = rtti ? rtti->Find(name) : nullptr;
  return v && v->mType == VellRttiValue::PyMethod ? v->method : nullptr;
}

// Creates the binding on first use and returns the same one afterwards. The rtti and the class
// methods are looked up once here, so a class whose rtti is null at this moment keeps a binding
// without one.
ClassBinding* BindingFor(const Ve::ClassInfo* info) {
  auto& bindings = Bindings();
  auto found = bindings.find(info->pyType);
  if (found != bindings.end()) return found->second;
  auto* b = new ClassBinding;
  b->info = info;
  b->rtti = VeClasses ? VeClasses->GetRtti(info) : nullptr;
  b->pythonMethods = OffersInterface(info, IPythonMethods::IID());
  b->getattrMethod = MethodOf(b->rtti, "__getattr__");
  b->setattrMethod = MethodOf(b->rtti, "__setattr__");
  b->delattrMethod = MethodOf(b->rtti, "__delattr__");
  bindings.emplace(info->pyType, b);
  return b;
}

// The binding of a wrapper's type; wrappers exist only after their binding was made.
inline ClassBinding* BindingOf(VellPythonObject* self) {
  // Remembers the last type seen, so runs of accesses to objects of one class skip the map. The
  // pair must change together, or one class would be served with another's offsets.
  static PyTypeObject* lastType = nullptr;
  static ClassBinding* lastBinding = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  if (type != lastType) {
    auto found = Bindings().find(type);
    // The fallback asks the object for its class, so it needs a non-null mObj.
    lastBinding = found != Bindings().end() ? found->second : BindingFor(self->mObj->ClassType());
    lastType = type;
  }
  return lastBinding;
}

inline void** HeaderOf(IRoot* root) {
  // The header is the two pointer-sized words just before the root: word 0 holds the deco, word 1
  // the wrapper. Automatic objects have no header, and reading those words for them would touch
  // unrelated memory.
  return (root->IsAutomatic() & VELL_AUTOMATIC) ? nullptr : reinterpret_cast<void**>(root) - 2;
}

inline void* DecoOf(IRoot* root) {
  if (s_decoCount == 0)  // no object has a deco: the common case costs no header look-up
    return nullptr;
  void** header = HeaderOf(root);
  return header ? header[0] : nullptr;
}

// A silent interface query; the caller releases with Unlock.
template <class I>
I* Query(IRoot* root) {
  // A non-null result must be given back with Unlock on every path. The callers do so before they
  // look at the handled flag.
  void* out = nullptr;
  return root->QueryInterface(I::IID(), &out, VELLQI_SILENT) ? static_cast<I*>(out) : nullptr;
}

bool HasPrefix(const char*& name, const char* prefix, size_t length) {
  // Moves name past the prefix only on a match. With "_parent_size" and length 8 the caller goes
  // on with "size"; any other name is left as it is.
  if (std::strncmp(name, prefix, length) != 0) return false;
  name += length;
  return true;
}

PyObject* AttributeErrorOf(const char* name) {
  PyErr_SetString(PyExc_AttributeError, name);
  return nullptr;
}

// The attribute name as text; a name with an embedded NUL names nothing (it must not be
// taken for its prefix).
const char* NameText(PyObject* nameObject) {
  // The returned text belongs to nameObject and lives no longer than it does. A null return leaves
  // a Python error pending.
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
      // The name table passes the handler it has stored. The full chain passes null, which makes
      // VellConvertValueToPython look the handler up by type.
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
      // The test is for equality, so a method that also takes keywords, or no arguments, gets an
      // ordinary PyCFunction. Only the plain tuple form can use arrayForm, the direct entry found
      // by VellFindFastMethod.
      if (v->method->ml_flags == METH_VARARGS)
        return VellNewBoundMethodLocal(v->method, reinterpret_cast<PyObject*>(self), arrayForm);
      return PyCFunction_NewEx(v->method, reinterpret_cast<PyObject*>(self), nullptr);
  }
  return nullptr;
}

PyObject* TextList(std::initializer_list<const char*> names) {
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  for (const char* n : names) {
    PyCpp::Ref text = PyCpp::Ref::Steal(PyUnicode_FromString(n));
    // A failed list or text allocation has already set the Python error, and the Ref objects drop
    // what was built so far.
    if (!list || !text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* MemberNames(VellPythonObject* self, bool hasDeco) {
  PyCpp::Ref list = PyCpp::Ref::Steal(TextList(
      {"__doc__", "__typename__", "__velltype__", "__members__", "__methods__", "__iroot__"}));
  if (!list) return nullptr;
  auto append = [&](const char* name) {
    PyCpp::Ref text = PyCpp::Ref::Steal(PyCpp::FromUtf8(name));
    return text && PyList_Append(list.get(), text.get()) == 0;
  };
  if (hasDeco && !append("__klass__")) return nullptr;
  // Goes from the class itself to its parents, so the most derived members come first. Hidden
  // members are left out, and a name declared at two levels is listed twice.
  for (const Ve::ClassInfo* c = self->mObj->ClassType(); c; c = c->parent)
    for (const Ve::VarEntry* m = c->members; m && m->name; ++m)
      if (!(m->editflags & Ve::EditHidden) && !append(m->name)) return nullptr;
  return list.release();
}

PyObject* MethodNames(ClassBinding* b) {
  // The result must be a new reference: WrapperDir steals it and SpecialName hands it on to
  // Python.
  if (b->rtti) return b->rtti->GetMethodNames();
  return PyList_New(0);
}

// The special names of step 5; *handled false for a name that is not one of them.
PyObject* SpecialName(VellPythonObject* self, ClassBinding* b, const char* name, void* deco,
                      bool* handled) {
  *handled = true;
  const Ve::ClassInfo* info = self->mObj->ClassType();
  if (std::strcmp(name, "__doc__") == 0)
    return PyCpp::FromUtf8(info->description ? info->description : "");
  if (std::strcmp(name, "__typename__") == 0) return PyCpp::FromUtf8(info->clsid->GetName());
  if (std::strcmp(name, "__velltype__") == 0)
    return PyUnicode_FromFormat("%s.%s", info->clsid->GetModule(), info->clsid->GetName());
  // Without a deco, __klass__ is not handled here, and the read goes on to the class's own names
  // and finally to __getattr__.
  if (std::strcmp(name, "__klass__") == 0 && deco && s_deco.klass) return s_deco.klass(deco);
  if (std::strcmp(name, "__members__") == 0) return MemberNames(self, deco != nullptr);
  if (std::strcmp(name, "__methods__") == 0) return MethodNames(b);
  // The capsule has no destructor and takes no Lock, so its pointer is good only while something
  // else, such as this wrapper, keeps the object alive.
  if (std::strcmp(name, "__iroot__") == 0) return PyCapsule_New(self->mObj, "__iroot__", nullptr);
  *handled = false;
  return nullptr;
}

// Calls one of the class's own Python methods with an argument tuple.
PyObject* CallClassMethod(VellPythonObject* self, PyMethodDef* method, PyObject* args) {
  // Takes over the reference to args. A null args means that Py_BuildValue failed, and its error
  // is passed on. The method is called directly as (self, tuple), so it has to accept that form.
  if (!args) return nullptr;
  PyCpp::Ref owned = PyCpp::Ref::Steal(args);
  return method->ml_meth(reinterpret_cast<PyObject*>(self), owned.get());
}

// The first step that answers wins: the deco, IPythonMethods, the special names, the class's rtti,
// the deco's fallback, then the class's __getattr__. A step that sets handled ends the search even
// when its result is null, which then stands for an error.
PyObject* GetAttrChain(VellPythonObject* self, ClassBinding* b, PyObject* nameObject) {
  const char* name = NameText(nameObject);
  if (!name) return nullptr;
  // The "_parent_" prefix bypasses both deco hooks, so code in a deco can reach the native
  // attribute it overrides. "_parent_size" is looked up from here on as "size".
  const bool parentOnly = HasPrefix(name, "_parent_", 8);
  IRoot* obj = self->mObj;
  void* deco = DecoOf(obj);

  if (!parentOnly && deco && s_deco.getAttr) {
    bool handled = false;
    PyObject* result = s_deco.getAttr(deco, reinterpret_cast<PyObject*>(self), name, &handled);
    if (handled) return result;
  }
  if (b->pythonMethods) {
    if (IPythonMethods* methods = Query<IPythonMethods>(obj)) {
      bool handled = false;
      PyObject* result = methods->GetAttr(name, &handled);
      methods->Unlock();
      if (handled) return result;
    }
  }
  // The special names all begin with an underscore, so other names skip the string comparisons.
  if (name[0] == '_') {
    bool handled = false;
    PyObject* result = SpecialName(self, b, name, deco, &handled);
    if (handled) return result;
  }
  if (const VellRttiValue* v = b->rtti ? b->rtti->Find(name) : nullptr)
    return ReadValue(
        self, v, nullptr,
        v->mType == VellRttiValue::PyMethod ? VellFindFastMethod(v->method->ml_meth) : nullptr);
  if (!parentOnly && deco && s_deco.getAttrFallback) {
    bool handled = false;
    PyObject* result =
        s_deco.getAttrFallback(deco, reinterpret_cast<PyObject*>(self), name, &handled);
    if (handled) return result;
  }
  if (b->getattrMethod) return CallClassMethod(self, b->getattrMethod, Py_BuildValue("(s)", name));
  return AttributeErrorOf(name);
}

// Learns a plain name on its first read or write, so the next one takes the common path.
const Resolved* Learn(ClassBinding* b, PyObject* nameObject) {
  // Only interned names may enter the table. It compares addresses, so a name built at run time
  // would rarely be found again, yet each new copy would add an entry and be held for good.
  if (!b->rtti || !PyUnicode_CHECK_INTERNED(nameObject)) return nullptr;
  const char* name = NameText(nameObject);
  if (!name) {
    // The chain runs next, meets the same bad name and raises the error itself.
    PyErr_Clear();
    return nullptr;
  }
  // Underscore names stay out of the table because the chain must first strip prefixes and answer
  // the special names; a stored entry would skip both.
  if (name[0] == '_') return nullptr;
  const VellRttiValue* v = b->rtti->Find(name);
  // Unknown names are not stored, so they take the full chain each time and can still be answered
  // by __getattr__.
  if (!v) return nullptr;
  const Ve::VarHandler* handler =
      v->mType == VellRttiValue::Member ? Ve::GetVarHandler(v->var->type) : nullptr;
  const bool member = v->mType == VellRttiValue::Member;
  const MemberReader reader = member ? ReaderFor(v->var->type) : nullptr;
  const MemberWriter writer = member ? WriterFor(v->var) : nullptr;
  const VellFastMethod arrayForm =
      v->mType == VellRttiValue::PyMethod ? VellFindFastMethod(v->method->ml_meth) : nullptr;
  b->names.Insert(nameObject, Resolved{v, handler, reader, writer, v->memberOffset, arrayForm});
  // Looked up again rather than kept from Insert, which may have moved the slots while growing.
  return b->names.Find(nameObject);
}

// Native answers (IPythonMethods, property getters and setters, the class's own hooks) that
// fail without a Python error still raise one, as every native function at this boundary does.
inline PyObject* Leave(PyObject* result) {
  return result ? result : PyThunkLeave(nullptr);
}
// A result below zero gets an error only if none is pending, so a more exact one set deeper down
// survives.
inline int LeaveWrite(int result) {
  if (result < 0 && !PyErr_Occurred()) PyThunkLeave(nullptr);
  return result;
}

PyObject* WrapperGetAttr(PyObject* selfObject, PyObject* nameObject) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  IRoot* obj = self->mObj;
  if (!obj) {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  ClassBinding* b = BindingOf(self);
  // A deco or IPythonMethods may override any name, so the table is used only when neither can.
  // The deco is tested on each read, because it can be set or removed through __klass__ at any
  // time.
  if (!b->pythonMethods && !DecoOf(obj)) {
    // A name that is not interned misses here and in Learn, and ends up in the chain with the same
    // answer.
    const Resolved* r = b->names.Find(nameObject);
    if (!r) r = Learn(b, nameObject);
    if (r) {
      if (r->reader) return r->reader(reinterpret_cast<const char*>(obj) + r->memberOffset);
      return Leave(ReadValue(self, r->value, r->handler, r->arrayForm));
    }
  }
  return Leave(GetAttrChain(self, b, nameObject));
}

// ---- writing ----------------------------------------------------------------------------

// The handler's store; a refusal without a Python error becomes the generic type error.
bool StoreValue(const Ve::VarHandler* handler, const Ve::VarEntry* entry, void* var,
                PyObject* value) {
  // A null handler counts as a refusal, so a member of an unhandled type raises the type error
  // instead of being stored.
  if (handler && handler->ConvertFromPython(entry, var, value)) return true;
  if (!PyErr_Occurred()) VellRaiseMemberTypeError(entry->name, entry->type, value);
  return false;
}

int WriteMember(VellPythonObject* self, const VellRttiValue* v, const Ve::VarHandler* handler,
                PyObject* value) {
  // Handles an entry that is already resolved, as a property or as a stored member. It runs no
  // deco hooks; SetAttrChain calls those around it.
  const Ve::VarEntry* entry = v->var;
  if (v->mType == VellRttiValue::PyProperty) {
    if (!entry->setter) {
      PyErr_Format(PyExc_AttributeError, "Python property '%s' is not settable", v->name);
      return -1;
    }
    PyObject* result = entry->setter(reinterpret_cast<PyObject*>(self), value);
    if (!result) return -1;
    // Only success matters here, so the setter's result is dropped.
    Py_DECREF(result);
    return 0;
  }
  if (!(entry->editflags & Ve::EditWrite)) {
    PyErr_Format(PyExc_AttributeError, "Python property '%s' is read-only", v->name);
    return -1;
  }
  // The member lies at a fixed byte offset from the root pointer, which is what mObj holds.
  void* var = reinterpret_cast<char*>(self->mObj) + v->memberOffset;
  if (!(handler ? StoreValue(handler, entry, var, value)
                : VellConvertValueFromPython(entry, var, value)))
    return -1;
  // The notification comes after the store, so the object finds the new value in place. A false
  // answer turns the write into a Python error, while an object that offers no INotify simply
  // keeps the value.
  if (entry->editflags & Ve::EditNotify) {
    if (INotify* notify = Query<INotify>(self->mObj)) {
      const bool accepted = notify->OnMemberChanged(var);
      notify->Unlock();
      if (!accepted) {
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

// A null value means delete. Deleting when there is no header or no deco leaves handled false, so
// the rest of SetAttrChain treats __klass__ like any other name.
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
    // The slot is emptied and leaves the list before the deco is destroyed, so code run by destroy
    // no longer finds it through DecoOf.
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
  // The new deco is made before the old one is touched, so a failure here leaves the object with
  // the deco it had.
  void* deco = s_deco.create(reinterpret_cast<PyObject*>(self), value, &noClass);
  if (!deco) return Failed("__klass__");
  if (noClass) {
    if (s_deco.destroy) s_deco.destroy(deco);
    return Failed("__klass__");
  }
  void* old = header[0];
  header[0] = deco;
  // The slot is already listed when it held a deco, so only the change from none to one adds it. A
  // second entry would make s_decoCount too high.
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
  // The prefixes are taken off in this order only: "_parent__nosetattr_x" becomes "x" with both
  // flags set, whereas "_nosetattr__parent_x" becomes "_parent_x" with only noSetAttr set.
  const bool parentOnly = HasPrefix(name, "_parent_", 8);
  const bool noSetAttr = HasPrefix(name, "_nosetattr_", 11);
  IRoot* obj = self->mObj;
  if (!obj) {
    VellRaiseDeadWrapper();
    return -1;
  }
  // Unlike in the read chain, IPythonMethods comes before the deco, and it is asked about
  // __klass__ as well.
  if (b->pythonMethods) {
    if (IPythonMethods* methods = Query<IPythonMethods>(obj)) {
      bool handled = false;
      const bool ok = methods->SetAttr(name, value, &handled);
      methods->Unlock();
      if (handled) return ok ? 0 : Failed(name);
    }
  }
  if (std::strcmp(name, "__klass__") == 0) {
    bool handled = false;
    const int result = SetKlass(self, value, &handled);
    if (handled) return result;
  }
  void* deco = parentOnly ? nullptr : DecoOf(obj);
  auto postSet = [&]() -> int {
    // The deco is fetched again instead of reusing the one above, since the write itself may have
    // replaced or removed it. This also means that postSet runs after a "_parent_" write, which
    // skips only preSet.
    void* d = DecoOf(obj);
    return d && s_deco.postSet ? s_deco.postSet(d, reinterpret_cast<PyObject*>(self), name, value)
                               : 0;
  };
  // preSet is called with stage 0 before the member look-up and with stage 1 only if no member has
  // the name. A nonzero return ends the write with that result, and handled ends it through
  // postSet.
  if (deco && s_deco.preSet) {
    bool handled = false;
    if (int r = s_deco.preSet(deco, reinterpret_cast<PyObject*>(self), name, value, noSetAttr, 0,
                              &handled))
      return r;
    if (handled) return postSet();
  }
  const VellRttiValue* v = b->rtti ? b->rtti->FindMember(name) : nullptr;
  if (!v) {
    if (deco && s_deco.preSet) {
      bool handled = false;
      if (int r = s_deco.preSet(deco, reinterpret_cast<PyObject*>(self), name, value, noSetAttr, 1,
                                &handled))
        return r;
      if (handled) return postSet();
      // When the deco has a preSet hook, its refusal is final: the class's __setattr__ and
      // __delattr__ are not tried.
      AttributeErrorOf(name);
      return -1;
    }
    // Python passes deletion as a write with a null value, so one path serves both and differs
    // only in the method and its argument tuple.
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
  // A member is storage inside the native object, so it can be overwritten but not removed.
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "Can't delete vell attribute %s", name);
    return -1;
  }
  if (WriteMember(self, v, nullptr, value) < 0) return -1;
  return postSet();
}

int WrapperSetAttr(PyObject* selfObject, PyObject* nameObject, PyObject* value) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  IRoot* obj = self->mObj;
  // Deletions go to the chain, because the direct writers and WriteMember need a value.
  if (obj && value) {
    ClassBinding* b = BindingOf(self);
    if (!b->pythonMethods && !DecoOf(obj)) {
      const Resolved* r = b->names.Find(nameObject);
      if (!r) r = Learn(b, nameObject);
      // A false return has stored nothing, so WriteMember may try the same value again through the
      // handler, which converts it or raises the error.
      if (r && r->writer && r->writer(reinterpret_cast<char*>(obj) + r->memberOffset, value))
        return 0;
      // Writing to a method's name goes to the chain, where the class's __setattr__ may still take
      // it.
      if (r && r->value->mType != VellRttiValue::PyMethod)
        return LeaveWrite(WriteMember(self, r->value, r->handler, value));
    }
    return LeaveWrite(SetAttrChain(self, b, nameObject, value));
  }
  if (!obj) {
    VellRaiseDeadWrapper();
    return -1;
  }
  return LeaveWrite(SetAttrChain(self, BindingOf(self), nameObject, value));
}

// ---- representation, compare, hash ------------------------------------------------------

// Looks the name up through the read chain; null without an error when nothing answers.
PyObject* OptionalAttr(PyObject* self, const char* name) {
  PyCpp::Ref nameObject = PyCpp::Ref::Steal(PyUnicode_InternFromString(name));
  PyObject* attr = nameObject ? WrapperGetAttr(self, nameObject.get()) : nullptr;
  // Any error from the look-up is dropped, not only a missing attribute, so that repr and str can
  // go on to their next choice.
  if (!attr) PyErr_Clear();
  return attr;
}

PyObject* DefaultRepr(VellPythonObject* self) {
  const Ve::ClassInfo* info = self->mObj->ClassType();
  char address[32];
  // Sixteen upper-case hexadecimal digits with leading zeros: an object at 0x1A2B3C shows as
  // 00000000001A2B3C.
  std::snprintf(address, sizeof address, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(self->mObj));
  std::string text = std::string("<VellWrapper: ") + info->clsid->GetModule() + "." +
                     info->clsid->GetName() + " (" + address + ")";
  void* deco = DecoOf(self->mObj);
  if (deco && s_deco.repr) {
    // The deco's own text goes after the address and before the closing bracket.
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
  if (!self->mObj) {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  // A __repr__ found through the read chain wins, so a deco or the class can replace the text.
  // IPythonMethods comes next, and the default form is the last resort.
  if (PyCpp::Ref repr = PyCpp::Ref::Steal(OptionalAttr(selfObject, "__repr__")))
    return PyObject_CallNoArgs(repr.get());
  if (BindingOf(self)->pythonMethods) {
    if (IPythonMethods* methods = Query<IPythonMethods>(self->mObj)) {
      bool handled = false;
      PyObject* result = methods->Repr(&handled);
      methods->Unlock();
      // A null result that was not handled means the object has no text of its own, and the
      // default follows.
      if (result || handled) return Leave(result);
    }
  }
  return DefaultRepr(self);
}

PyObject* WrapperStr(PyObject* selfObject) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  if (!self->mObj) {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  if (PyCpp::Ref str = PyCpp::Ref::Steal(OptionalAttr(selfObject, "__str__")))
    return PyObject_CallNoArgs(str.get());
  // Without a __str__ the text is the same as for repr, including any __repr__ override.
  return WrapperRepr(selfObject);
}

PyObject* WrapperRichCompare(PyObject* a, PyObject* b, int op) {
  // Objects have identity but no order, so for < and > Python is told to try the other operand and
  // then raise its own TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  IRoot* left = VellIsWrapper(a) ? reinterpret_cast<VellPythonObject*>(a)->mObj : nullptr;
  IRoot* right = VellIsWrapper(b) ? reinterpret_cast<VellPythonObject*>(b)->mObj : nullptr;
  // Both sides must be live: a detached wrapper has a null mObj and equals nothing. The next line
  // flips the answer for !=, so two different objects give (false == false), which is true.
  const bool equal = left && right && left == right;
  return PyBool_FromLong((op == Py_EQ) == equal);
}

Py_hash_t WrapperHash(PyObject* selfObject) {
  // The address, inverted bitwise when its top bit is set (never -1).
  const auto h = static_cast<Py_hash_t>(
      reinterpret_cast<intptr_t>(reinterpret_cast<VellPythonObject*>(selfObject)->mObj));
  // The shift gives all ones for a negative value and zero otherwise, so the XOR either inverts
  // every bit or changes nothing. An h of -16 becomes 15. Python reserves -1 for a failed hash,
  // and the result is never negative.
  return h ^ (h >> (sizeof(Py_hash_t) * 8 - 1));
}

PyObject* WrapperDir(PyObject* selfObject, PyObject*) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  if (!self->mObj) {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  PyCpp::Ref names = PyCpp::Ref::Steal(MemberNames(self, DecoOf(self->mObj) != nullptr));
  PyCpp::Ref methods = PyCpp::Ref::Steal(names ? MethodNames(BindingOf(self)) : nullptr);
  if (!methods) return nullptr;
  // The concatenation extends the names list and returns a new reference to it, so names can drop
  // its own while all carries the result out.
  PyCpp::Ref all = PyCpp::Ref::Steal(PySequence_InPlaceConcat(names.get(), methods.get()));
  return all.release();
}

// ---- lifetime ---------------------------------------------------------------------------

void RecycleBlock(VellPythonObject* self) {
  // WrapperDealloc has already cleared the weak references, but VellWrapper::Destroy comes here
  // directly, so the check is needed for that path.
  if (self->weakList) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
  self->weakList = nullptr;
  auto& cache = WrapperCache();
  if (cache.size() < kWrapperCacheSize)
    cache.push_back(self);
  else
    PyObject_Free(self);
}

void WrapperDealloc(PyObject* selfObject) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  // Native destructors may run Python; the error pending in the caller stays as it was.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Python weak references go first, so nothing run by the release can reach this wrapper.
  if (self->weakList) {
    PyObject_ClearWeakRefs(selfObject);
    self->weakList = nullptr;
  }
  // Null when VellWrapper::Destroy has detached the wrapper. There is then no Lock to give back,
  // and only the block is recycled.
  if (IRoot* obj = self->mObj) {
    if (BindingOf(self)->pythonMethods) {
      if (IPythonMethods* methods = Query<IPythonMethods>(obj)) {
        methods->OnWrapperRelease();
        methods->Unlock();
      }
    }
    // The header, the map and mObj all let go of the wrapper before Unlock, which may destroy the
    // object. Native code running in that destruction thus cannot find a wrapper that is about to
    // be recycled.
    if (void** header = HeaderOf(obj)) header[1] = nullptr;
    Wrappers().erase(obj);
    self->mObj = nullptr;
    obj->Unlock();
  }
  RecycleBlock(self);
  PyErr_Restore(type, value, traceback);
}

void DestroyWrapperHook(void* wrapper) {
  VellWrapper::Destroy(static_cast<VellPythonObject*>(wrapper));
}

PyObject* WrapObjectHook(IRoot* object) {
  return VellWrapObjectForPython(object);
}

// An object with a deco is being freed: its header slot leaves the list before the deco goes.
// The free has already cleared the header's word 0, so the freeing object's slot is the one
// that holds null (every other slot holds its live deco).
void ReleaseDecoHook(void* deco) {
  std::erase_if(Decos(), [deco](void** slot) { return slot[0] == nullptr || slot[0] == deco; });
  // The count is refreshed before destroy runs, so code called from there sees the list and the
  // count agree.
  s_decoCount = Decos().size();
  if (s_deco.destroy) s_deco.destroy(deco);
}

PyMethodDef s_wrapperMethods[] = {
    {"__dir__", WrapperDir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The slots every wrapper type shares.
void FillWrapperSlots(PyTypeObject* t) {
  t->tp_basicsize = sizeof(VellPythonObject);
  t->tp_itemsize = 0;
  // Sets the flags afresh without the base-type flag, so Python code cannot derive from these
  // types. The ready flag is absent too, which is how VellReadyClassType knows that work remains.
  t->tp_flags = Py_TPFLAGS_DEFAULT;
  // Tells Python where the weak reference list lies in the block. That field must be null in each
  // new wrapper, and VellWrapObjectForPython sets it.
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

// The set-up of every class type (filled while records are built, at load).
std::unordered_map<const PyTypeObject*, VellPyTypeSetup>& TypeSetups() {
  static auto* setups = new std::unordered_map<const PyTypeObject*, VellPyTypeSetup>;
  return *setups;
}

std::array<VellPyProtocols, 5>& Protocols() {
  static std::array<VellPyProtocols, 5> protocols;
  return protocols;
}

// Looks only through the table it is given, not through parent classes. The first entry in that
// table's order that matches decides, so a class with several of these interfaces gets the set-up
// of the one listed first.
VellPyTypeSetup SetupFor(const Ve::InterfaceEntry* interfaces) {
  // The interfaces live in higher layers; identifiers compare by name hash.
  const Ve::IID* byOrder[] = {&VELL_IID_BY_NAME(IPythonNumeric), &VELL_IID_BY_NAME(IList),
                              &VELL_IID_BY_NAME(IVellDict), &VELL_IID_BY_NAME(IVellStructureList)};
  for (const Ve::InterfaceEntry* e = interfaces; e && e->iid; ++e)
    for (size_t i = 0; i < std::size(byOrder); ++i)
      if (*e->iid == *byOrder[i]) return static_cast<VellPyTypeSetup>(i + 1);
  return VellPyTypeSetup::Plain;
}

char* CopyName(const char* text, const char* tag) {
  return ZORStrDupWithTracking(text, tag, __FILE__, __LINE__);
}

}  // namespace

// ---- public operations ------------------------------------------------------------------

PyTypeObject* InitPyType() {
  // Safe to repeat: the pointer is set only after PyType_Ready has succeeded, so a failed attempt
  // is made again on the next call.
  if (VePyTypePtr) return VePyTypePtr;
  PyTypeObject* t = &s_wrapperType;
  t->tp_name = CopyName("vell.VellWrapper", "InitPyType/name");
  FillWrapperSlots(t);
  t->tp_methods = s_wrapperMethods;
  if (PyType_Ready(t) < 0) return nullptr;
  VePyTypePtr = t;
  VellPythonHooks hooks;
  hooks.releaseDeco = ReleaseDecoHook;
  hooks.destroyWrapper = DestroyWrapperHook;
  hooks.wrapObject = WrapObjectHook;
  // Installed together with the type, because the hooks deal with wrappers and decos, which native
  // code reaches without linking to this layer's functions.
  VellSetPythonHooks(hooks);
  return t;
}

void VellInitializePyType(PyTypeObject* type, const Ve::Clsid* clsid, const char* doc,
                          const Ve::InterfaceEntry* interfaces, newfunc constructor) {
  ZORAssert(type, "pyType", "VellPythonObject");
  ZORAssert(interfaces, "interfaces", "VellPythonObject");
  ZORAssert(clsid, "clsid", "VellPythonObject");
  if (!type || !clsid) return;
  ZORAssert(clsid->GetModule(), "clsid->GetModule()", "VellPythonObject");
  ZORAssert(clsid->GetName(), "clsid->GetName()", "VellPythonObject");
  const std::string name = std::string(clsid->GetModule()) + "." + clsid->GetName();
  Py_SET_REFCNT(type, 2);
  // Python keeps the pointer and not the text, so the name must be copied out of the local string.
  // The doc text below is stored without a copy and has to live as long as the type.
  type->tp_name = CopyName(name.c_str(), "PyTypeObject/tp_name");
  FillWrapperSlots(type);
  // Only records the choice. The protocol tables are attached when the type is readied, so they
  // may be registered after this call.
  TypeSetups()[type] = SetupFor(interfaces);
  type->tp_new = constructor;
  type->tp_doc = doc ? doc : "";
}

bool VellReadyClassType(const Ve::ClassInfo* info) {
  PyTypeObject* type = info ? info->pyType : nullptr;
  if (!type) {
    PyErr_SetString(PyExc_TypeError, "class has no Python type");
    return false;
  }
  // A ready type is left alone, so VellSetPyTypeProtocols must have run before the first object of
  // the class is wrapped; later tables do not reach it.
  if (type->tp_flags & Py_TPFLAGS_READY) return true;
  PyTypeObject* base = InitPyType();
  if (!base) return false;
  type->tp_base = base;
  // The protocol tables go in before PyType_Ready, which builds the type's special methods from
  // the slots it finds filled.
  const VellPyProtocols& protocols = Protocols()[static_cast<size_t>(VellGetPyTypeSetup(type))];
  type->tp_as_number = protocols.number;
  type->tp_as_sequence = protocols.sequence;
  type->tp_as_mapping = protocols.mapping;
  return PyType_Ready(type) == 0;
}

PyObject* VellWrapObjectForPython(IRoot* object) {
  if (!object) Py_RETURN_NONE;
  // Every later step uses the root, so that any interface of the object leads to the same header
  // and the same map entry.
  IRoot* root = object->GetRoot();
  void** header = HeaderOf(root);
  // The quick path for objects with a header: word 1 is the wrapper, and a new reference to it is
  // returned.
  if (header && header[1]) {
    auto* existing = static_cast<PyObject*>(header[1]);
    Py_INCREF(existing);
    return existing;
  }
  // Reserves the map entry first. Each failure below must erase it again, or the next call would
  // find a null wrapper and try to return it.
  auto [slot, inserted] = Wrappers().try_emplace(root, nullptr);
  if (!inserted) {
    ZORAssert(!header, "!ld", "VellPythonObject");
    Py_INCREF(slot->second);
    return reinterpret_cast<PyObject*>(slot->second);
  }
  const Ve::ClassInfo* info = root->ClassType();
  ZORAssert(info && info->pyType, "type", "VellPythonObject");
  if (!info || !info->pyType || !VellReadyClassType(info)) {
    Wrappers().erase(root);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "class has no Python type");
    return nullptr;
  }
  // Made before the wrapper exists, so BindingOf finds it in the map on the first access.
  BindingFor(info);
  VellPythonObject* wrapper;
  auto& cache = WrapperCache();
  if (!cache.empty()) {
    wrapper = cache.back();
    cache.pop_back();
    // A recycled block gets a fresh object head for its new type.
    PyObject_Init(reinterpret_cast<PyObject*>(wrapper), info->pyType);
  } else {
    wrapper = PyObject_New(VellPythonObject, info->pyType);
    if (!wrapper) {
      Wrappers().erase(root);
      return nullptr;
    }
  }
  // A recycled block still has its old contents behind the object head, so both fields must be set
  // here.
  wrapper->mObj = root;
  wrapper->weakList = nullptr;
  Wrappers()[root] = wrapper;
  // This Lock is the wrapper's hold on the object and is paired with the Unlock in WrapperDealloc.
  // It keeps the native object alive as long as Python holds the wrapper.
  root->Lock();
  if (header) header[1] = wrapper;
  return reinterpret_cast<PyObject*>(wrapper);
}

IRoot* VellUnwrapObjectFromPython(PyObject* value) {
  // Before the common type exists no wrapper exists either: nothing is taken for one.
  if (!value || !VellIsWrapper(value)) return nullptr;
  // The pointer is borrowed, with no Lock taken for the caller. It is null for a detached wrapper,
  // just as for a value that is no wrapper.
  return reinterpret_cast<VellPythonObject*>(value)->mObj;
}

IRoot* VellUnwrapObjectFromScriptValue(PyObject* value) {
  return VellUnwrapObjectFromPython(value);
}

void VellWrapper::Destroy(VellPythonObject* wrapper) {
  // With references left, Python still owns the block, so it is only detached here. WrapperDealloc
  // recycles it when the last reference goes, and skips the Unlock because mObj is null.
  if (Py_REFCNT(wrapper) > 0) {
    VellPyLogError("VellWrapper::Destroy called on an object with %d Python references",
                   static_cast<int>(Py_REFCNT(wrapper)));
    // The object is going: detach the wrapper, whose entry points then refuse it.
    if (wrapper->mObj) Wrappers().erase(wrapper->mObj);
    wrapper->mObj = nullptr;
    return;
  }
  RecycleBlock(wrapper);
}

void VellSetDecoHooks(const VellDecoHooks& hooks) {
  s_deco = hooks;
}

bool VellCopyDeco(IRoot* source, IRoot* destination) {
  // False when no copy hook is set as well as when the hook reports false.
  return s_deco.copy && s_deco.copy(source, destination);
}

size_t VellDecoObjectCount() {
  return s_decoCount;
}

size_t VellWrapperCacheCount() {
  return WrapperCache().size();
}

void VellSetPyTypeProtocols(VellPyTypeSetup setup, const VellPyProtocols& protocols) {
  Protocols()[static_cast<size_t>(setup)] = protocols;
}

VellPyTypeSetup VellGetPyTypeSetup(const PyTypeObject* type) {
  auto found = TypeSetups().find(type);
  // A type that was never passed to VellInitializePyType counts as Plain.
  return found != TypeSetups().end() ? found->second : VellPyTypeSetup::Plain;
}

PyObject* VellConvertValueToPython(const Ve::VarEntry* entry, const void* var) {
  const Ve::VarHandler* handler = Ve::GetVarHandler(entry->type);
  if (!handler) {
    PyErr_Format(PyExc_TypeError, "%s has no value type handler (type %d)", entry->name,
                 entry->type);
    return nullptr;
  }
  PyObject* out = nullptr;
  handler->ConvertToPython(entry, var, &out);
  // The general message is used only if the handler failed without an error of its own.
  if (!out && !PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "Error converting type from vell to python.");
  return out;
}

bool VellConvertValueFromPython(const Ve::VarEntry* entry, void* var, PyObject* value) {
  return StoreValue(Ve::GetVarHandler(entry->type), entry, var, value);
}

// ---- vell.GetID -------------------------------------------------------------------------

namespace {

PyObject* GetID(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "O", &value)) return nullptr;
  // A detached wrapper has a null mObj, so it is refused with the same error as a value that is no
  // wrapper.
  IRoot* object = VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
  if (!object) {
    PyErr_SetString(VellGetModuleError(), "Expected a vell object");
    return nullptr;
  }
  // The root's address is the ID, so it matches the address in the default repr, and it identifies
  // the object only as long as that object lives.
  return PyLong_FromVoidPtr(object);
}

VellRegisterModuleFunction s_getID(
    "GetID", GetID,
    "GetID( o )\nGet's a unique ID (like the python id() function for Vell objects. The ID is the "
    "pointer "
    "address of the underlying IRoot instance.\n:param obj: IRoot\n:rtype: int");

}  // namespace
