// Shared by the native stream tests: the module's classes registered once, objects by class id.
#pragma once

#include <gtest/gtest.h>

#include "IVellClasses.h"
#include "VellClass.h"
#include "python/VellModuleRegistry.h"

inline void RegisterModuleClassesOnce() {
  static const bool registered = [] {
    VeClasses->RegisterClasses(VellModuleClassRegistrations());
    return true;
  }();
  (void)registered;
}

// A new object of a registered class, as interface I, with one reference (null on failure).
template <class I>
I* CreateByName(const char* className) {
  RegisterModuleClassesOnce();
  void* out = nullptr;
  return VellCreateInstance(Ve::Clsid("vell", className), I::IID(), &out) ? static_cast<I*>(out)
                                                                          : nullptr;
}

// Releases the reference when the scope ends.
template <class I>
struct Held {
  I* p;
  explicit Held(I* object) : p(object) {}
  ~Held() {
    if (p) p->Unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return p; }
};
