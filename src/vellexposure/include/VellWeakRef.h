// Native weak references: name an object without keeping it alive. The target registers the
// reference through IWeakObject and clears it before it dies.
#pragma once

#include "IRoot.h"
#include "VellSmartPtr.h"
#include "ZorExport.h"

class VellWeakRefBase : public IWeakRef {
 public:
  VellWeakRefBase() = default;
  explicit VellWeakRefBase(IRoot* target) { Assign(target); }
  VellWeakRefBase(const VellWeakRefBase& other) : IWeakRef() { Assign(other.m_target); }
  VellWeakRefBase& operator=(const VellWeakRefBase& other) {
    if (this != &other) {
      Assign(other.m_target);
    }
    return *this;
  }
  VellWeakRefBase& operator=(IRoot* target) {
    Assign(target);
    return *this;
  }
  virtual ~VellWeakRefBase() { Detach(); }

  // Points the reference at target; it stays empty when target takes no weak references.
  ZOR_API void Assign(IRoot* target);
  void Clear(IWeakObject*) override { m_target = nullptr; }

  // The target without a lock (null when none or dead).
  IRoot* GetTarget() const { return m_target; }
  explicit operator bool() const { return m_target != nullptr; }

 private:
  ZOR_API void Detach();

  IRoot* m_target = nullptr;
};

template <class T>
class VellWeakRef : public VellWeakRefBase {
 public:
  using VellWeakRefBase::VellWeakRefBase;
  using VellWeakRefBase::operator=;

  // The target as T with a reference taken, or null.
  VellSmartPtr<T> Get() const {
    VellSmartPtr<T> p;
    if (IRoot* target = GetTarget()) {
      target->QueryInterface(T::IID(), p.AsOut(), VELLQI_SILENT);
    }
    return p;
  }
};
