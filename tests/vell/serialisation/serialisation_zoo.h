// Test-only classes for the readers and writers: one persisted member of every value type code
// they handle, a parent class, a byte-block owner, initialise and notify counters, a member
// the writers cannot write, and a reference member that wants a list. Included by exactly one
// file of each test binary (it defines the classes).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ICustomPersist.h"
#include "IList.h"
#include "VellClass.h"
#include "VellDict.h"
#include "VellList.h"
#include "VellSharedString.h"
#include "VellStructureList.h"
#include "VellTestStructures.h"
#include "VellWeakRef.h"
#include "ZORMemory.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"
#include "python/VellPythonInterfaces.h"

// The primary interface of the classes that offer further interfaces (each its own IRoot).
class IZooThing : public IRoot {
 public:
  VELL_INTERFACE_ID(IZooThing)

 protected:
  ~IZooThing() = default;
};

class ZooParent : public IZooThing {
  VELL_CLASS(ZooParent, IZooThing)

 public:
  int32_t parentInt = 7;
  int32_t notPersisted = 0;
};

class ZooInner : public IRoot {
  VELL_CLASS(ZooInner, IRoot)

 public:
  int32_t innerInt = 0;
  VellSmartPtr<IRoot> innerRef;
};

// Every handled code once, after its parent's members; byte blocks through ICustomPersist,
// notifications through INotify.
class ZooAll : public ZooParent, public ICustomPersist, public INotify {
  VELL_CLASS(ZooAll, ZooParent)

 public:
  ZooAll() { structures.SetStructureDefinition(kVellTestMixedStructureFields); }
  ~ZooAll() {
    ZORFreeWithTracking(heapText);
    ZORFreeWithTracking(heapText2);
    ZORFreeWithTracking(heapWide);
    ZORFreeWithTracking(heapWide2);
    if (ref) ref->Unlock();
  }

  int32_t i32 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  RootParentLockWR<ZooInner> inner{GetRawRoot()};
  IRoot* ref = nullptr;
  char* heapText = nullptr;
  int64_t i64 = 0;
  char* heapText2 = nullptr;
  wchar_t* heapWide = nullptr;
  wchar_t* heapWide2 = nullptr;
  float vec[4] = {};
  VellWeakRef<IRoot> weak;
  std::string text;
  std::wstring wide;
  uint8_t block = 0;  // stands for the byte block
  uint8_t u8 = 0;
  int16_t i16 = 0;
  VellSharedStringT<char> shared;
  RootParentLockWR<VellList> list{GetRawRoot()};
  RootParentLockWR<VellDict> dict{GetRawRoot()};
  VellStructureListMember<VellTestMixedStructure> structures{GetRawRoot()};

  std::vector<uint8_t> blockBytes;
  std::vector<void*> changed;

  // ICustomPersist
  bool GetBlock(const char*, const void** data, uint32_t* size) override {
    *data = blockBytes.data();
    *size = static_cast<uint32_t>(blockBytes.size());
    return true;
  }
  void ReleaseBlock(const void*) override {}
  void* AllocateBlock(const char*, uint32_t size) override {
    return ZORMallocWithTracking(size ? size : 1, "ZooAll/block", __FILE__, __LINE__);
  }
  void CommitBlock(const char*, void* buffer, uint32_t size) override {
    auto* bytes = static_cast<uint8_t*>(buffer);
    blockBytes.assign(bytes, bytes + size);
    ZORFreeWithTracking(buffer);
  }
  // INotify
  bool OnMemberChanged(void* member) override {
    changed.push_back(member);
    return true;
  }
};

// Counts its initialisations and notifications; it offers both, so only Initialize runs.
class ZooInit : public IZooThing, public IInitialize, public INotify {
  VELL_CLASS(ZooInit, IZooThing)

 public:
  int32_t value = 0;
  int32_t initialized = 0;
  int32_t notified = 0;
  VellSmartPtr<IRoot> next;
  bool Initialize() override {
    ++initialized;
    if (InitializeHook()) InitializeHook()();
    return true;
  }
  // Run by every initialisation while set (a test's call back into the reader).
  static std::function<void()>& InitializeHook() {
    static std::function<void()> s_hook;
    return s_hook;
  }
  bool OnMemberChanged(void*) override {
    ++notified;
    return true;
  }
};

// A member the writers cannot write between two they can; and one no reader handles.
class ZooBroken : public IRoot {
  VELL_CLASS(ZooBroken, IRoot)

 public:
  int32_t before = 0;
  uint8_t block = 0;  // a byte block, but the class keeps none
  char fixed[8] = "x";
  int32_t after = 0;
};

// A member of a code no reader or writer knows.
class ZooDoubles : public IRoot {
  VELL_CLASS(ZooDoubles, IRoot)

 public:
  int32_t before = 0;
  double doubles[2] = {};
};

// A reference member that accepts lists only.
class ZooWantsList : public IRoot {
  VELL_CLASS(ZooWantsList, IRoot)

 public:
  ~ZooWantsList() {
    if (listRef) listRef->Unlock();
  }
  IList* listRef = nullptr;
};

// A structure list whose elements are too large for the file's 16-bit element size.
struct ZooBigElement {
  uint8_t bytes[70000];
};

class ZooBig : public IRoot {
  VELL_CLASS(ZooBig, IRoot)

 public:
  VellStructureListMember<ZooBigElement> big{this};
};

inline constexpr uint32_t kZooPersist = Ve::EditReadWrite | Ve::EditPersist;

VELL_DEFINE_CLASS(ZooParent, "zoo", "ZooParent", "") {
  c.Member("parentInt", &ZooParent::parentInt, kZooPersist);
  c.Member("notPersisted", &ZooParent::notPersisted, Ve::EditReadWrite);
}

VELL_DEFINE_CLASS(ZooInner, "zoo", "ZooInner", "") {
  c.Member("innerInt", &ZooInner::innerInt, kZooPersist);
  c.Member("innerRef", &ZooInner::innerRef, kZooPersist);
}

VELL_DEFINE_CLASS(ZooAll, "zoo", "ZooAll", "") {
  using C = ZooAll;
  c.Parent<ZooParent>();
  c.Interface<ICustomPersist>();
  c.Interface<INotify>();
  c.Member("i32", &C::i32, kZooPersist | Ve::EditNotify);
  c.Member("f32", &C::f32, kZooPersist);
  c.Member("f64", &C::f64, kZooPersist);
  c.Member("flag", &C::flag, kZooPersist);
  c.Member("inner", &C::inner, kZooPersist);
  c.Member("ref", &C::ref, kZooPersist);
  c.Member("heapText", &C::heapText, kZooPersist | Ve::EditNotify);
  c.Member("i64", &C::i64, kZooPersist);
  c.Member("heapText2", &C::heapText2, Ve::VarString2, kZooPersist);
  c.Member("heapWide", &C::heapWide, kZooPersist);
  c.Member("heapWide2", &C::heapWide2, Ve::VarWString2, kZooPersist);
  c.Member("vec", &C::vec, kZooPersist);
  c.Member("weak", &C::weak, kZooPersist);
  c.Member("text", &C::text, kZooPersist);
  c.Member("wide", &C::wide, kZooPersist);
  c.Member("block", &C::block, Ve::VarCustomPersist, Ve::EditPersist);
  c.Member("u8", &C::u8, kZooPersist);
  c.Member("i16", &C::i16, kZooPersist);
  c.Member("shared", &C::shared, kZooPersist);
  c.Member("list", &C::list, kZooPersist).Kind(&IList::IID());
  c.Member("dict", &C::dict, kZooPersist).Kind(&IVellDict::IID());
  c.Member("structures", &C::structures, kZooPersist).Kind(&IVellStructureList::IID());
}

VELL_DEFINE_CLASS(ZooInit, "zoo", "ZooInit", "") {
  c.Interface<IInitialize>();
  c.Interface<INotify>();
  c.Member("value", &ZooInit::value, kZooPersist | Ve::EditNotify);
  c.Member("next", &ZooInit::next, kZooPersist);
}

VELL_DEFINE_CLASS(ZooBroken, "zoo", "ZooBroken", "") {
  c.Member("before", &ZooBroken::before, kZooPersist);
  c.Member("block", &ZooBroken::block, Ve::VarCustomPersist, Ve::EditPersist);
  c.Member("fixed", &ZooBroken::fixed, kZooPersist);
  c.Member("after", &ZooBroken::after, kZooPersist);
}

VELL_DEFINE_CLASS(ZooDoubles, "zoo", "ZooDoubles", "") {
  c.Member("before", &ZooDoubles::before, kZooPersist);
  c.Member("doubles", &ZooDoubles::doubles, kZooPersist);
}

VELL_DEFINE_CLASS(ZooBig, "zoo", "ZooBig", "") {
  c.Member("big", &ZooBig::big, kZooPersist).Kind(&IVellStructureList::IID());
}

VELL_DEFINE_CLASS(ZooWantsList, "zoo", "ZooWantsList", "") {
  c.Member("listRef", &ZooWantsList::listRef, kZooPersist);
}

inline const Ve::ClassRegistration kZooClasses[] = {
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooParent>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooInner>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooAll>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooInit>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooBroken>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooDoubles>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooWantsList>, 0),
    VELL_CLASS_REGISTRATION(RootRefLockWR<ZooBig>, 0),
    {nullptr, nullptr, 0},
};

// A new object of a registered class with one reference, as interface I.
template <class I = IRoot>
VellSmartPtr<I> MakeObject(const char* className) {
  VellSmartPtr<I> object;
  VeClasses->CreateInstanceByName(className, I::IID(), object.AsOut());
  return object;
}

// The module's and the zoo's classes, registered once per test binary.
inline void RegisterZooOnce() {
  static const bool registered = [] {
    VeClasses->RegisterClasses(VellModuleClassRegistrations());
    VeClasses->RegisterClass(kZooClasses);
    return true;
  }();
  (void)registered;
}

// The class part of a registered object.
template <class C>
C* PartOf(IRoot* object) {
  return static_cast<C*>(VellPartOf(object, C::ClassType_()));
}
