// The object proxy's interface: stands in a graph for one object that its builder makes on
// first use and that may be dropped again while nobody asks for it.
#pragma once

#include <cstdint>

#include "IRoot.h"

class IVellObjectBuilder;

class IVellObjectProxy : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellObjectProxy)

  virtual void SetBuilder(IVellObjectBuilder* builder, int32_t marker) = 0;
  // The object, made or reloaded on demand; no reference is added for the caller.
  virtual IRoot* GetObjectA() = 0;
  virtual bool IsResident() = 0;
  virtual void Freeze() = 0;
  virtual void Unload() = 0;
  // Times in 100-nanosecond units; the first is not consulted.
  virtual bool UpdateUnloadWhenUnreferenced(int64_t time, int64_t timeout) = 0;
  virtual void SetObject(IRoot* object) = 0;
  virtual void SetObjectFromBuilder(IRoot* object) = 0;
  virtual void SetTemporary(bool temporary) = 0;
  virtual bool IsTemporary() = 0;
  virtual void NotifySelected() = 0;

 protected:
  ~IVellObjectProxy() = default;
};

// Objects of other engine modules that can drop their loaded data and bring it back while
// staying alive; nothing in this library implements it.
class IUnloadable : public IRoot {
 public:
  VELL_INTERFACE_ID(IUnloadable)

  virtual void Unload() = 0;
  virtual void Reload() = 0;

 protected:
  ~IUnloadable() = default;
};
