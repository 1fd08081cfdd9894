// The wrapper registry: one wrapper per object (the set and the header's word 1), the cache of
// released wrapper blocks, the header slots that hold a deco, and a wrapper's end.
#include <cstring>
#include <new>

#include "IVellClasses.h"
#include "PyCpp.h"
#include "TrackableContainer.h"
#include "VellObjectHeader.h"
#include "VellPointerMap.h"
#include "ZorAssert.h"
#include "python/VellBindingInternal.h"
#include "python/VellPyLog.h"
#include "python/VellPythonInterfaces.h"

namespace VellBinding {

constexpr size_t kWrapperCacheSize = 100;

// The containers live for the process (never destroyed: wrappers may be released late at exit).
// Every wrap and release of an object without a cached wrapper enters or leaves the set: open
// addressing in one block costs no allocation per wrapper (a node map's allocation and free
// were a third of a short-lived wrapper's cost).
using WrapperSet = VellPointerMap<VellPythonObject*>;

// Every live wrapper by its object's root (objects with and without a header).
WrapperSet& Wrappers() {
  static auto* wrappers = new WrapperSet("VellWrapper/sWrappers");
  return *wrappers;
}

// Released wrapper blocks kept for reuse by any class.
TrackableStdVector<VellPythonObject*>& WrapperCache() {
  static auto* cache = [] {
    auto* v = new TrackableStdVector<VellPythonObject*>(
        NamedStdAllocator<VellPythonObject*>("VellWrapper/sWrapperCache"));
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
size_t s_decoCount = 0;

void AddDecoSlot(void** header) {
  Decos().push_back(header);
  s_decoCount = Decos().size();
}

void RemoveDecoSlot(void** header) {
  std::erase(Decos(), header);
  s_decoCount = Decos().size();
}

VellDecoHooks s_deco;

void RecycleBlock(VellPythonObject* self) {
  if (self->weakList) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
  self->weakList = nullptr;
  auto& cache = WrapperCache();
  if (cache.size() < kWrapperCacheSize)
    cache.push_back(self);
  else
    PyObject_Free(self);
}

// The caller's pending Python error, kept aside while a release runs native code (which may run
// Python) and pending again afterwards; an error raised meanwhile is dropped. Most releases find
// none pending, and then nothing is moved.
class CallersError {
 public:
  CallersError() {
    if (PyErr_Occurred()) PyErr_Fetch(&m_type, &m_value, &m_traceback);
  }
  ~CallersError() {
    if (m_type)
      PyErr_Restore(m_type, m_value, m_traceback);
    else if (PyErr_Occurred())
      PyErr_Clear();
  }
  CallersError(const CallersError&) = delete;
  CallersError& operator=(const CallersError&) = delete;

 private:
  PyObject* m_type = nullptr;
  PyObject* m_value = nullptr;
  PyObject* m_traceback = nullptr;
};

void WrapperDealloc(PyObject* selfObject) {
  auto* self = reinterpret_cast<VellPythonObject*>(selfObject);
  // Native destructors may run Python; the error pending in the caller stays as it was.
  const CallersError callersError;
  // Python weak references go first, so nothing run by the release can reach this wrapper.
  if (self->weakList) {
    PyObject_ClearWeakRefs(selfObject);
    self->weakList = nullptr;
  }
  if (IRoot* obj = self->mObj) {
    if (auto methods = PythonMethodsOf(BindingOf(self), obj)) methods->OnWrapperRelease();
    if (void** header = HeaderOf(obj)) header[1] = nullptr;
    Wrappers().Erase(obj);
    self->mObj = nullptr;
    obj->Unlock();
  }
  RecycleBlock(self);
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
  s_decoCount = Decos().size();
  if (s_deco.destroy) s_deco.destroy(deco);
}

void InstallObjectHooks() {
  VellPythonHooks hooks;
  hooks.releaseDeco = ReleaseDecoHook;
  hooks.destroyWrapper = DestroyWrapperHook;
  hooks.wrapObject = WrapObjectHook;
  VellSetPythonHooks(hooks);
}

}  // namespace VellBinding

// ---- public operations ------------------------------------------------------------------

using namespace VellBinding;

PyObject* VellExistingWrapper(IRoot* root) {
  void** header = HeaderOf(root);
  if (header && header[1]) {
    auto* existing = static_cast<PyObject*>(header[1]);
    Py_INCREF(existing);
    return existing;
  }
  if (VellPythonObject** existing = Wrappers().Find(root)) {
    ZORAssert(!header, "!ld", kAssertModule);
    Py_INCREF(*existing);
    return reinterpret_cast<PyObject*>(*existing);
  }
  return nullptr;
}

PyObject* VellWrapObjectForPython(IRoot* object) {
  if (!object) Py_RETURN_NONE;
  return VellWrapRootForPython(object->GetRoot());
}

PyObject* VellWrapRootForPython(IRoot* root) {
  if (!root) Py_RETURN_NONE;
  if (PyObject* existing = VellExistingWrapper(root)) return existing;
  void** header = HeaderOf(root);
  WrapperSet& wrappers = Wrappers();
  const Ve::ClassInfo* info = root->ClassType();
  ZORAssert(info && info->pyType, "type", kAssertModule);
  if (!info || !info->pyType) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, kNoPythonTypeText);
    return nullptr;
  }
  // The type is readied and its binding record filled on the class's first wrap only.
  if (!(info->pyType->tp_flags & Py_TPFLAGS_READY) || !BindingOfType(info->pyType)->info)
      [[unlikely]] {
    if (!VellReadyClassType(info)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, kNoPythonTypeText);
      return nullptr;
    }
    BindingFor(info);
  }
  VellPythonObject* wrapper;
  auto& cache = WrapperCache();
  if (!cache.empty()) {
    wrapper = cache.back();
    cache.pop_back();
    // A recycled block gets a fresh object head for its new type.
    PyObject_Init(reinterpret_cast<PyObject*>(wrapper), info->pyType);
  } else {
    wrapper = PyObject_New(VellPythonObject, info->pyType);
    if (!wrapper) return nullptr;
  }
  wrapper->mObj = nullptr;
  wrapper->weakList = nullptr;
  // Making the type ready or the block can run Python (a collection, a finaliser), which may
  // have wrapped the object meanwhile: the set is asked again as the wrapper enters it.
  bool entered = false;
  try {
    entered = wrappers.Insert(root, wrapper);
  } catch (const std::bad_alloc&) {
    RecycleBlock(wrapper);
    return PyErr_NoMemory();
  }
  if (!entered) {
    RecycleBlock(wrapper);
    VellPythonObject* existing = *wrappers.Find(root);
    Py_INCREF(existing);
    return reinterpret_cast<PyObject*>(existing);
  }
  wrapper->mObj = root;
  root->Lock();
  if (header) header[1] = wrapper;
  return reinterpret_cast<PyObject*>(wrapper);
}

IRoot* VellUnwrapObjectFromPython(PyObject* value) {
  // Before the common type exists no wrapper exists either: nothing is taken for one.
  if (!value || !VellIsWrapper(value)) return nullptr;
  return reinterpret_cast<VellPythonObject*>(value)->mObj;
}

IRoot* VellUnwrapObjectFromScriptValue(PyObject* value) {
  return VellUnwrapObjectFromPython(value);
}

void VellWrapper::Destroy(VellPythonObject* wrapper) {
  if (Py_REFCNT(wrapper) > 0) {
    VellPyLogError("VellWrapper::Destroy called on an object with %d Python references",
                   static_cast<int>(Py_REFCNT(wrapper)));
    // The object is going: detach the wrapper, whose entry points then refuse it.
    if (wrapper->mObj) Wrappers().Erase(wrapper->mObj);
    wrapper->mObj = nullptr;
    return;
  }
  RecycleBlock(wrapper);
}

void VellSetDecoHooks(const VellDecoHooks& hooks) {
  s_deco = hooks;
}

PyObject* VellDecoGetAttr(void* deco, PyObject* self, const char* name, bool* handled) {
  *handled = false;
  if (!deco || !s_deco.getAttr) return nullptr;
  PyCpp::Ref nameObject = PyCpp::Ref::Steal(PyUnicode_FromString(name));
  return nameObject ? s_deco.getAttr(deco, self, nameObject.get(), name, handled) : nullptr;
}

const VellDecoHooks& VellGetDecoHooks() {
  return s_deco;
}

bool VellCopyDeco(IRoot* source, IRoot* destination) {
  return s_deco.copy && s_deco.copy(source, destination);
}

size_t VellDecoObjectCount() {
  return s_decoCount;
}

size_t VellWrapperCacheCount() {
  return WrapperCache().size();
}
