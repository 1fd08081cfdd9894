// Lets a script follow one resource: onLoaded runs when it finished loading (well or not),
// onUnladed when it gave up its loaded data. The watch keeps the resource alive; the resource
// does not keep the watch alive.
#pragma once

#include <Python.h>

#include "VellAsyncRes.h"
#include "VellClass.h"
#include "python/VellPyCall.h"
#include "python/VellScriptCallback.h"

// A typed-method argument: a VellAsyncRes (or derived) object, or None.
struct VellAsyncResArgument {
  VellAsyncRes* resource = nullptr;  // borrowed: the wrapper holds it for the call
};

template <>
struct VellPyTypeName<VellAsyncResArgument> {
  static constexpr const char* value = "VellAsyncRes| None";
};

bool VellExtractArgumentImpl(PyObject* value, VellAsyncResArgument& out, int32_t index);

class ResourceWatch : public IRoot, public IVellAsyncResNotifyTarget {
  VELL_CLASS(ResourceWatch, IRoot)

 public:
  virtual ~ResourceWatch();

  void PyInit(VellAsyncResArgument resource) { SetResource(resource.resource); }
  void Watch(VellAsyncResArgument resource) { SetResource(resource.resource); }
  void SetResource(VellAsyncRes* resource);
  VellAsyncRes* GetResource() const { return m_resource; }

  // Off the main thread the call is posted to the main-thread queue: Python runs there only.
  void ReleaseCachedData(IVellResource* resource) override { Notify(resource, false); }
  void RebuildCachedData(IVellResource* resource) override { Notify(resource, true); }

  VellScriptCallback onLoaded;
  VellScriptCallback onUnladed;

 private:
  void Notify(IVellResource* resource, bool loaded);
  void CallHandler(VellAsyncRes* resource, bool loaded);
  static void RunPostedNotice(void* notice);

  VellAsyncRes* m_resource = nullptr;  // one reference
};
