// The resource watch.
#include "resources/ResourceWatch.h"

#include <utility>

#include "IVellResMan.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"

bool VellExtractArgumentImpl(PyObject* value, VellAsyncResArgument& out, int32_t index) {
  if (value == Py_None) {
    out.resource = nullptr;
    return true;
  }
  IRoot* root = VellUnwrapObjectFromPython(value);
  void* part = root ? VellPartOf(root, VellAsyncRes::ClassType_()) : nullptr;
  if (!part) return VellRaiseArgumentError(index, VellPyTypeName<VellAsyncResArgument>::value);
  out.resource = static_cast<VellAsyncRes*>(part);
  return true;
}

namespace {

constexpr const char* kWatchDoc =
    "Watches provided resource and calls functions when resource is loaded or unloaded.\n"
    ":param resource: vell resource to watch";

// A notice sent from another thread, waiting in the main-thread queue; it holds the watch and
// the resource until it ran.
struct PostedNotice {
  ResourceWatch* watch;
  VellAsyncRes* resource;
  bool loaded;
};

}  // namespace

VELL_DEFINE_CLASS(ResourceWatch, "vell", "ResourceWatch", "") {
  using C = ResourceWatch;
  c.Member("onLoaded", &C::onLoaded, Ve::VarScriptCallback, Ve::EditReadWrite,
           "Callback function that is called when a resource is loaded; the function is called\n"
           "with a single parameter - the resource object");
  c.Member("onUnladed", &C::onUnladed, Ve::VarScriptCallback, Ve::EditReadWrite,
           "Callback function that is called when a resource is unloaded; the function is "
           "called\nwith a single parameter - the resource object");
  c.Method("__init__", VellTypedMethod<&C::PyInit, 1>, kWatchDoc,
           &VellSignatureOf<&C::PyInit, 1>());
  c.Method("Watch", VellTypedMethod<&C::Watch>, kWatchDoc, &VellSignatureOf<&C::Watch>());
}

namespace {
using ResourceWatchObject = RootRefLockWR<ResourceWatch>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(ResourceWatchObject, 0));
}  // namespace

ResourceWatch::~ResourceWatch() {
  if (VellAsyncRes* old = std::exchange(m_resource, nullptr)) {
    old->RemoveNotifyTarget(this);
    old->Unlock();
  }
}

void ResourceWatch::SetResource(VellAsyncRes* resource) {
  if (m_resource) m_resource->RemoveNotifyTarget(this);
  if (resource) resource->Lock();
  if (VellAsyncRes* old = std::exchange(m_resource, resource)) old->Unlock();
  // A prepared resource tells the watch at once, before Watch returns.
  if (resource) resource->AddNotifyTarget(this);
}

void ResourceWatch::Notify(IVellResource* resource, bool loaded) {
  if (!m_resource || resource != static_cast<IVellResource*>(m_resource)) return;
  if (VeResMan && !VeResMan->IsMainThread()) {
    auto* notice = new PostedNotice{this, m_resource, loaded};
    GetRawRoot()->Lock();
    m_resource->Lock();
    if (!VeResMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &RunPostedNotice, notice, 0, nullptr)) {
      // Python may not be called here: without a main-thread queue the notice is dropped.
      m_resource->Unlock();
      GetRawRoot()->Unlock();
      delete notice;
    }
    return;
  }
  CallHandler(m_resource, loaded);
}

void ResourceWatch::RunPostedNotice(void* context) {
  auto* notice = static_cast<PostedNotice*>(context);
  // The watch may have moved on meanwhile: then the notice is for a resource it ignores.
  if (notice->watch->m_resource == notice->resource)
    notice->watch->CallHandler(notice->resource, notice->loaded);
  notice->resource->Unlock();
  notice->watch->GetRawRoot()->Unlock();
  delete notice;
}

void ResourceWatch::CallHandler(VellAsyncRes* resource, bool loaded) {
  const VellScriptCallback& handler = loaded ? onLoaded : onUnladed;
  if (!handler) return;
  // Held across the call: the handler may move the watch, drop its last reference or replace
  // itself.
  const VellSmartPtr<IRoot> heldWatch(GetRawRoot());
  const VellSmartPtr<IRoot> heldResource(resource->GetRawRoot());
  PyObject* callable = handler.Get();
  Py_INCREF(callable);
  PyObject* wrapper = VellWrapObjectForPython(resource->GetRawRoot());
  PyObject* result = wrapper ? PyObject_CallOneArg(callable, wrapper) : nullptr;
  Py_XDECREF(wrapper);
  Py_DECREF(callable);
  if (result)
    Py_DECREF(result);
  else
    PyErr_Clear();  // a handler's error is neither reported nor passed on
}
