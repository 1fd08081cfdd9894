// IRoot: the base interface of every engine object, and the two weak-reference interfaces.
// The eight IRoot operations keep this slot order; every interface of a class starts with
// them and adds its own operations after them.
#pragma once

#include <cstdint>

#include "VellIdentifiers.h"

namespace Ve {
struct ClassInfo;
}

// QueryInterface flags.
inline constexpr int32_t VELLQI_SILENT = 1;  // no error log when the interface is missing

// IsAutomatic bits.
inline constexpr uint32_t VELL_AUTOMATIC = 1;  // not made by VellInternalCreate: no object header

class IRoot {
 public:
  VELL_INTERFACE_ID(IRoot)

  // The class's reflection record, built on first use.
  virtual const Ve::ClassInfo* ClassType() = 0;
  // On success *out is the requested interface part and the object has been locked once.
  virtual bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags = 0) = 0;
  virtual void Lock() = 0;
  // Drops a reference and returns the count left; the object may be gone afterwards.
  virtual int32_t Unlock() = 0;
  virtual uint32_t IsAutomatic() = 0;
  virtual int32_t GetLockCount() = 0;
  // The object's IRoot part: base of member offsets and of the object header.
  virtual IRoot* GetRoot() = 0;
  virtual void Destroy() = 0;

 protected:
  // Objects end through Destroy, never through delete on an interface.
  ~IRoot() = default;
};

class IWeakObject;

// The referencing side of a weak reference (no IRoot part). Clear is called by the dying
// object, still alive with one lock, after it has taken this reference off its list.
class IWeakRef {
 public:
  virtual void Clear(IWeakObject* dying) = 0;
  // Told instead of Clear by an object inside its destructor (one never counted down, such as
  // a static singleton at exit): its parts are half gone, so only its address may be used.
  virtual void Destructed(IWeakObject* dying) { Clear(dying); }

 protected:
  ~IWeakRef() = default;
};

// Offered by objects that accept weak references.
class IWeakObject : public IRoot {
 public:
  VELL_INTERFACE_ID(IWeakObject)

  virtual void AddWeakRef(IWeakRef* ref) = 0;
  virtual void RemoveWeakRef(IWeakRef* ref) = 0;

 protected:
  ~IWeakObject() = default;
};
