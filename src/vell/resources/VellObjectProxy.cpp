// The object proxy. Creation goes through the builder's non-yielding CreateObject, so asking
// a proxy for its object never switches tasklets.
#include "resources/VellObjectProxy.h"

#include <utility>

#include "IVellOS.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellQueried.h"
#include "python/VellScriptCallback.h"

namespace {

// The frame's wall-clock time; 0 where no OS object runs (native tests).
int64_t FrameTime() {
  return VeOS ? VeOS->GetClockState()->wallclockTime : 0;
}

VellObjectProxy* ProxyOf(PyObject* self) {
  return VellSelf<VellObjectProxy>(self);
}

PyObject* GetObjectProperty(PyObject* self) {
  VellObjectProxy* proxy = ProxyOf(self);
  if (!proxy) return nullptr;
  // Uses ObtainObject and not GetObjectA, which would report and clear the builder's exception
  // before the script could receive it.
  IRoot* object = proxy->ObtainObject();
  // A create method that raised: the script reading the member gets its exception.
  if (!object && PyErr_Occurred()) return nullptr;
  return VellWrapReturnValueImpl(nullptr, object);
}

PyObject* SetObjectProperty(PyObject* self, PyObject* value) {
  VellObjectProxy* proxy = ProxyOf(self);
  IRoot* object = nullptr;
  if (!proxy || !VellExtractArgumentImpl(value, object, 2)) return nullptr;
  // Assigning the property also drops the builder, so from then on the proxy holds just what the
  // script gave it.
  proxy->SetObject(object);
  Py_RETURN_NONE;
}

PyObject* GetTemporary(PyObject* self) {
  VellObjectProxy* proxy = ProxyOf(self);
  return proxy ? PyBool_FromLong(proxy->IsTemporary()) : nullptr;
}

PyObject* SetTemporaryProperty(PyObject* self, PyObject* value) {
  VellObjectProxy* proxy = ProxyOf(self);
  bool temporary = false;
  if (!proxy || !VellExtractArgumentImpl(value, temporary, 2)) return nullptr;
  proxy->SetTemporary(temporary);
  Py_RETURN_NONE;
}

PyObject* GetIsResident(PyObject* self) {
  VellObjectProxy* proxy = ProxyOf(self);
  return proxy ? PyBool_FromLong(proxy->IsResident()) : nullptr;
}

}  // namespace

VELL_DEFINE_CLASS(VellObjectProxy, "vell", "VellObjectProxy", "") {
  using C = VellObjectProxy;
  c.Interface<IVellObjectProxy>();
  c.Property("object", Ve::VarObjectRef, GetObjectProperty, SetObjectProperty, Ve::EditReadWrite,
             "Get the vell object this proxy represents")
      .Kind(&IRoot::IID());
  // Shares its name with the property above but is bound to the field itself, so access through it
  // does not ask the builder for an object.
  c.Member("object", &C::object, Ve::EditHidden | Ve::EditPersist,
           "This is only for persisting the object behind the proxy.");
  c.Member("builder", &C::builder, Ve::EditReadWrite, "The builder for creating the object");
  c.Member("objectMarker", &C::objectMarker, Ve::EditReadWrite,
           "Object marker passed to the builder to identify this object");
  c.Property("temporary", Ve::VarBool, GetTemporary, SetTemporaryProperty, Ve::EditReadWrite,
             "True/False: Hint for the LOD handler that the object in the proxy is just a "
             "temporary placeholder.");
  c.Property("isResident", Ve::VarBool, GetIsResident, nullptr, Ve::EditRead,
             "is the object resident");
  c.Method("Freeze", VellTypedMethod<&C::Freeze>, "Prevents unloading of the object",
           &VellSignatureOf<&C::Freeze>());
  c.Method("SetObjectFromBuilder", VellTypedMethod<&C::SetObjectFromBuilder>,
           "Replaces the object inside the proxy without any further notifications, nor will it "
           "unlink the builder.\n:param obj: new object",
           &VellSignatureOf<&C::SetObjectFromBuilder>());
}

namespace {
using VellObjectProxyObject = RootRefLockWR<VellObjectProxy>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellObjectProxyObject, 0));
}  // namespace

VellObjectProxy::~VellObjectProxy() {
  if (IRoot* old = std::exchange(object, nullptr)) old->Unlock();
  if (IVellObjectBuilder* old = std::exchange(builder, nullptr)) old->Unlock();
}

// Must run before object or builder changes: the handler receives the proxy and may still want the
// old object. A proxy that holds no object has nothing to announce.
void VellObjectProxy::NotifyBuilderOfDestroy() {
  if (object && builder) builder->NotifyDestroy(objectMarker, GetRawRoot());
}

void VellObjectProxy::ReplaceObject(IRoot* newObject) {
  // Locked before the old object is unlocked, so setting the object already held takes its count
  // from 1 to 2 and back to 1 instead of through 0.
  if (newObject) newObject->Lock();
  if (IRoot* old = std::exchange(object, newObject)) old->Unlock();
}

void VellObjectProxy::DropBuilder() {
  if (IVellObjectBuilder* old = std::exchange(builder, nullptr)) old->Unlock();
}

// The old builder is told with the old marker, so objectMarker is written last. The current object
// stays in the proxy; the new builder is asked only once that object is gone.
void VellObjectProxy::SetBuilder(IVellObjectBuilder* newBuilder, int32_t marker) {
  NotifyBuilderOfDestroy();
  if (newBuilder) newBuilder->Lock();
  if (IVellObjectBuilder* old = std::exchange(builder, newBuilder)) old->Unlock();
  objectMarker = marker;
}

// For native callers. The returned object carries no extra lock: the proxy's own lock keeps it
// alive, until the proxy replaces or unloads it.
IRoot* VellObjectProxy::GetObjectA() {
  IRoot* made = ObtainObject();
  ReportBuilderException();
  return made;
}

void VellObjectProxy::ReportBuilderException() {
  // Native callers get null: an exception left behind would surface later, under a stranger.
  // Native users without an interpreter (or on another thread) have no Python error to look at.
  if (Py_IsInitialized() && PyGILState_Check() && PyErr_Occurred())
    VellScriptCallbackStatus(VellScriptCallbackStatus::Exception).ReportException();
}

IRoot* VellObjectProxy::ObtainObject() {
  if (reloadWhenReferenced && object) {
    tmTaskletZone zone(2, "VellObjectProxy::GetObjectAReloadWhenReferenced");
    if (VellQueried<IUnloadable> unloadable{object}) unloadable->Reload();
    reloadWhenReferenced = false;
  }
  if (!object && builder) {
    tmTaskletZone zone(2, "VellObjectProxy::GetObjectACreateObject");
    // A builder calling back while it creates (the object refers to its own proxy) must not
    // see a half-set proxy: the result is stored only once the builder returned.
    IRoot* made = builder->CreateObject(objectMarker, GetRawRoot());
    // The proxy may have been filled while the builder ran. That object is kept, as others may
    // already use it, and the lock on the second one is given back.
    if (object) {
      if (made) made->Unlock();
    } else {
      // Stored without a Lock call, because the builder hands over an object that is already
      // locked for its receiver.
      object = made;
    }
  }
  // Each request restarts the unload timeout, including one that ends with null.
  lastReferencedTime = FrameTime();
  return object;
}

// Creates the object now if it is still missing, then lets the builder go. Without a builder
// UpdateUnloadWhenUnreferenced does nothing, which is what keeps the object loaded. If creation
// gave null, the proxy stays empty until an object is set or it gets a new builder.
void VellObjectProxy::Freeze() {
  if (!object && builder) object = builder->CreateObject(objectMarker, GetRawRoot());
  ReportBuilderException();
  DropBuilder();
}

// The builder is kept, so the next ObtainObject creates the object again.
void VellObjectProxy::Unload() {
  NotifyBuilderOfDestroy();
  ReplaceObject(nullptr);
}

bool VellObjectProxy::UpdateUnloadWhenUnreferenced(int64_t, int64_t timeout) {
  // Nothing to do when the object is already unloaded or absent, when a timeout of 0 turns
  // unloading off, or when no builder could make the object again.
  if (reloadWhenReferenced || !object || timeout == 0 || !builder) return false;
  // The timeout must be exceeded, not just reached: with a last reference at 1000 and a timeout of
  // 100, the object stays at 1100 and goes at 1101.
  if (FrameTime() - lastReferencedTime <= timeout) return false;
  builder->NotifyDestroy(objectMarker, GetRawRoot());
  // An object that can unload itself stays in the proxy and only drops its contents. The flag
  // makes the next ObtainObject reload it and keeps later updates from unloading it twice. Any
  // other object is released and later made anew by the builder.
  if (VellQueried<IUnloadable> unloadable{object}) {
    tmTaskletZone zone(2, "VellObjectProxy::UpdateUnloadWhenUnreferenced");
    unloadable->Unload();
    reloadWhenReferenced = true;
  } else {
    ReplaceObject(nullptr);
  }
  return true;
}

// The order matters: the builder hears of the old object while both are still in place, and is
// dropped last.
void VellObjectProxy::SetObject(IRoot* newObject) {
  NotifyBuilderOfDestroy();
  ReplaceObject(newObject);
  DropBuilder();
}

// Keeps the builder, unlike SetObject, so the new object can still time out and be created again.
void VellObjectProxy::SetObjectFromBuilder(IRoot* newObject) {
  ReplaceObject(newObject);
}

// Sent whether or not an object exists yet, so a builder may hear of the selection before it is
// asked to create anything.
void VellObjectProxy::NotifySelected() {
  if (builder) builder->NotifySelected(objectMarker, GetRawRoot());
}
