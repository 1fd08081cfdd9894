// Reference-holding pointers for IRoot objects and their assignment helpers.
#pragma once

#include <cstdint>
#include <utility>

#include "IRoot.h"
#include "ZorAssert.h"
#include "ZorExport.h"

// QueryInterface options for VellQIPtrAssign (bit 0: silent).
using VELLQIOPT = int32_t;

// Locks the new object, releases the old one, stores the new one; returns it.
ZOR_API IRoot* VellPtrAssign(IRoot** slot, IRoot* object);
// Stores source's iid interface (null when it has none) and releases the old value.
ZOR_API void* VellQIPtrAssign(IRoot** slot, IRoot* source, const Ve::IID& iid, VELLQIOPT options);

// Owns one reference to a T (an interface or class derived from IRoot).
template <class T>
class VellSmartPtr {
 public:
  VellSmartPtr() = default;
  VellSmartPtr(T* object)
      : m_p(object)  // NOLINT: locks, like an assignment
  {
    if (m_p) {
      m_p->Lock();
    }
  }
  // Queries the other pointer's object for T silently; stays null without the interface.
  template <class U>
  explicit VellSmartPtr(const VellSmartPtr<U>& other) {
    if (other.get()) {
      other.get()->QueryInterface(T::IID(), reinterpret_cast<void**>(&m_p), VELLQI_SILENT);
    }
  }
  VellSmartPtr(const VellSmartPtr& other) : VellSmartPtr(other.m_p) {}
  VellSmartPtr(VellSmartPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  VellSmartPtr& operator=(const VellSmartPtr& other) {
    VellSmartPtr(other).swap(*this);
    return *this;
  }
  VellSmartPtr& operator=(VellSmartPtr&& other) noexcept {
    VellSmartPtr(std::move(other)).swap(*this);
    return *this;
  }
  VellSmartPtr& operator=(T* object) {
    VellSmartPtr(object).swap(*this);
    return *this;
  }
  ~VellSmartPtr() { Release(); }

  // Takes over a reference the caller already holds (a factory's or a query's).
  static VellSmartPtr Adopt(T* object) {
    VellSmartPtr p;
    p.m_p = object;
    return p;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }

  // The pointer with a new reference for the caller.
  T* CopyOut() const {
    if (m_p) {
      m_p->Lock();
    }
    return m_p;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(m_p, nullptr); }
  // Clears the pointer, then releases the old object; returns what Unlock returned.
  int32_t Release() {
    T* old = std::exchange(m_p, nullptr);
    return old ? old->Unlock() : 0;
  }
  // Out-parameter of a query or a creation; the pointer must be empty.
  T** operator&() {
    ZORAssert(!m_p, "!p", "VellSmartPtr");
    return &m_p;
  }
  void** AsOut() { return reinterpret_cast<void**>(operator&()); }

  void swap(VellSmartPtr& other) noexcept { std::swap(m_p, other.m_p); }

 private:
  T* m_p = nullptr;
};
static_assert(sizeof(VellSmartPtr<IRoot>) == sizeof(void*));
