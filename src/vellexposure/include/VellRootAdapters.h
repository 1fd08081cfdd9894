// The adapters through which a class implements IRoot. A class author writes the class and
// its own interface methods; the composed type picks how the object lives:
//   RootRefLock<T>            counted, heap allocated (made by a factory / VellNew)
//   RootRefLockWR<T>          the same, accepting weak references
//   RootRefLockWRShutdown<T>  RootRefLockWR whose last release runs T::Shutdown() first
//   RootNoLock<T>, RootNoLockWR<T>          not counted: static singletons, stack objects
//   RootParentLock<T>, RootParentLockWR<T>  embedded in an owner, counted through it
// The WR forms take the weak adapter as second argument (VellWeakAdapter by default,
// VellEmptyWeakAdapter to answer IWeakObject without keeping references).
//
// Lock and Unlock are plain increments: an object is locked on one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "IRoot.h"
#include <vector>

#include "ZORMemory.h"
#include "VellObjectHeader.h"
#include "VellReflection.h"
#include "ZorAssert.h"

// The generic QueryInterface walk over a class chain (IVellClasses::QueryInterface).
ZOR_API bool VellQueryInterfaceWalk(IRoot* base, const Ve::IID& iid, void** out,
                                    const Ve::ClassInfo* info, int32_t flags);
// Interlocked update of the class's live counters (IVellClasses::AddLiveCount).
ZOR_API void VellAddLiveCount(IRoot* object, int32_t deltaA, int32_t deltaB);
// IRoot's identifier hash for the factories' hand-over test, without the identifier's guarded
// first-use check. Stored when the registry's unit is initialised; until then it is 0 and a
// factory takes the query path, which hands out the same reference.
ZOR_API extern std::atomic<uint32_t> g_vellIRootHash;

// An interlocked add to a class's live counter that orders nothing else. A C++ atomic
// operation is also a compiler barrier, which kept every base class's vtable-pointer stores of
// a construction and of a destruction alive around it; this add touches the counter alone.
// The thread sanitizer must see the add, so its builds take the atomic.
inline void VellLiveCounterAdd(std::atomic<int32_t>& counter, int32_t delta) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  static_assert(sizeof(counter) == sizeof(int32_t));
  asm volatile("lock addl %1, %0"
               : "+m"(*reinterpret_cast<int32_t*>(&counter))
               : "ir"(delta)
               : "cc");
#else
  counter.fetch_add(delta, std::memory_order_relaxed);
#endif
}

// The weak-reference list's allocator: stateless (one fixed tag), so the list costs an object
// no more than its three pointers.
template <class T>
struct VellWeakRefListAllocator {
  using value_type = T;
  VellWeakRefListAllocator() = default;
  template <class U>
  VellWeakRefListAllocator(const VellWeakRefListAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    void* block =
        ZORMallocWithTracking(count * sizeof(T), "WeakRefSite/mRefs", "VellWeakRef", __LINE__);
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { ZORFreeWithTracking(block); }
  template <class U>
  bool operator==(const VellWeakRefListAllocator<U>&) const noexcept {
    return true;
  }
};

// QueryInterface through the class's record; GetRoot is the class's primary IRoot part.
template <class T>
class RootQIImpl : public T {
 public:
  using T::T;

// Overriding IRoot's QueryInterface hides the class registry's own overload of that name in
// its concrete class; callers reach that one through IVellClasses, and a using-declaration
// here would be ambiguous in classes with several IRoot bases.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
  bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags = 0) override {
    return VellQueryInterfaceWalk(GetRoot(), iid, out, this->ClassType(), flags);
  }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  IRoot* GetRoot() override { return T::GetRawRoot(); }
};

// IWeakObject part with the list of weak references; they are told (last first) when the
// object's last reference goes, and, for objects that are never counted down, when it is
// destructed.
template <class T>
class VellWeakAdapter : public T, public IWeakObject {
 public:
  using T::T;
  ~VellWeakAdapter() {
    while (IWeakRef* ref = TakeLastWeakRef()) {
      ref->Destructed(static_cast<IWeakObject*>(this));
    }
  }

  const Ve::ClassInfo* ClassType() override { return T::ClassType(); }
  void AddWeakRef(IWeakRef* ref) override {
    if (!mRefs) {
      void* block =
          ZORMallocWithTracking(sizeof(RefList), "WeakRefSite/mRefs", "VellWeakRef", __LINE__);
      if (block == nullptr) {
        throw std::bad_alloc();
      }
      mRefs.reset(new (block) RefList());
    }
    mRefs->push_back(ref);
  }
  void RemoveWeakRef(IWeakRef* ref) override {
    if (!mRefs) {
      return;
    }
    for (auto it = mRefs->begin(); it != mRefs->end(); ++it) {
      if (*it == ref) {
        mRefs->erase(it);
        return;
      }
    }
  }

  bool HasWeakRefs() const { return mRefs && !mRefs->empty(); }
  IWeakRef* TakeLastWeakRef() {
    if (!HasWeakRefs()) {
      return nullptr;
    }
    IWeakRef* ref = mRefs->back();
    mRefs->pop_back();
    return ref;
  }

 private:
  using RefList = std::vector<IWeakRef*, VellWeakRefListAllocator<IWeakRef*>>;
  struct FreeRefList {
    void operator()(RefList* list) const {
      list->~RefList();
      ZORFreeWithTracking(list);
    }
  };
  // Made on the first weak reference: an object most often has none, and then spends one
  // pointer on the list instead of a vector's three.
  std::unique_ptr<RefList, FreeRefList> mRefs;
};

// IWeakObject part that accepts nothing.
template <class T>
class VellEmptyWeakAdapter : public T, public IWeakObject {
 public:
  using T::T;

  const Ve::ClassInfo* ClassType() override { return T::ClassType(); }
  void AddWeakRef(IWeakRef*) override {}
  void RemoveWeakRef(IWeakRef*) override {}

  bool HasWeakRefs() const { return false; }
  IWeakRef* TakeLastWeakRef() { return nullptr; }
};

// Answers IWeakObject itself before asking the class record.
template <class W>
class RootQIImplWR : public RootQIImpl<W> {
 public:
  using RootQIImpl<W>::RootQIImpl;

  bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags = 0) override {
    if (iid == IWeakObject::IID()) {
      IWeakObject* weak = static_cast<IWeakObject*>(this);
      weak->Lock();
      *out = weak;
      return true;
    }
    return RootQIImpl<W>::QueryInterface(iid, out, flags);
  }
};

// Counted objects. A new object starts with one lock, owned by its creator.
template <class B>
class RootRefLockImpl : public B {
 public:
  // The counter is found before the bases are built: its first-use check may call out, and
  // a call between the bases' vtable-pointer stores would keep them all.
  template <class... Args>
  explicit RootRefLockImpl(Args&&... args)
      : RootRefLockImpl(LiveCounterTag{}, LiveCounter(), std::forward<Args>(args)...) {}

  void Lock() override {
    ZORAssert(mLockCount >= 0, "mLockCount >= 0", "VellClass");
    ++mLockCount;
  }
  int32_t Unlock() override {
    ZORAssert(mLockCount > 0, "mLockCount > 0", "VellClass");
    const int32_t left = --mLockCount;
    if (left == 0) {
      FinalRelease();
    }
    return left;
  }
  uint32_t IsAutomatic() override { return 0; }
  int32_t GetLockCount() override { return mLockCount; }
  void Destroy() override {
    void* block = this;        // adapters are single bases at offset 0: this is the block start
    VellDetachWrapper(block);  // the wrapper refuses everything before the members go
    this->~RootRefLockImpl();
    VellFreeObjectBlock(block);
  }

  virtual ~RootRefLockImpl() {
    ZORAssert(mLockCount <= 0, "mLockCount<=0", "VellClass");
    AddLiveCount(-1);
  }
  virtual void FinalRelease() {
    ZORAssert(mLockCount == 0, "mLockCount == 0", "VellClass");
    Destroy();
  }

  static void operator delete(void* object) { VellFreeObjectBlock(object); }

 protected:
  int32_t mLockCount = 0;

 private:
  struct LiveCounterTag {};

  template <class... Args>
  RootRefLockImpl(LiveCounterTag, std::atomic<int32_t>& liveCounter, Args&&... args)
      : B(std::forward<Args>(args)...) {
    VellLiveCounterAdd(liveCounter, +1);
    mLockCount = 1;
  }
  // Without arguments the bases are default-initialised: VellNew has value-initialised the
  // whole object already (or skipped that for a class that sets every member), and a `B()`
  // here zeroed them a second time.
  RootRefLockImpl(LiveCounterTag, std::atomic<int32_t>& liveCounter) {
    VellLiveCounterAdd(liveCounter, +1);
    mLockCount = 1;
  }

  // The class's own record, reached statically and kept here: this runs for every object made
  // and freed, and the record never changes once built.
  static std::atomic<int32_t>& LiveCounter() {
    static const Ve::ClassInfo* const s_info = B::ClassType_();
    return s_info->liveCount;
  }
  static void AddLiveCount(int32_t delta) { VellLiveCounterAdd(LiveCounter(), delta); }
};

template <class T>
class RootRefLock : public RootRefLockImpl<RootQIImpl<T>> {
 public:
  using RootRefLockImpl<RootQIImpl<T>>::RootRefLockImpl;
  using VellComposedClass = T;
};

template <class T, template <class> class Weak = VellWeakAdapter>
class RootRefLockWR : public RootRefLockImpl<RootQIImplWR<Weak<T>>> {
  using Base = RootRefLockImpl<RootQIImplWR<Weak<T>>>;

 public:
  using Base::Base;
  using VellComposedClass = T;

  // The last release first tells the weak references, one at a time and last registered
  // first, while the object still holds one lock; an owner that locks it again keeps it alive.
  int32_t Unlock() override {
    ZORAssert(this->mLockCount > 0, "this->mLockCount > 0", "VellWeakRef");
    const int32_t left = --this->mLockCount;
    if (left != 0) [[likely]] {
      return left;
    }
    return ReleaseLast();
  }

 private:
  // Out of line: a release that leaves the object alive then needs no stack frame.
  [[gnu::noinline]] int32_t ReleaseLast() {
    for (;;) {
      if (!this->HasWeakRefs()) {
        this->FinalRelease();
        return 0;
      }
      this->mLockCount = 1;
      while (IWeakRef* ref = this->TakeLastWeakRef()) {
        ref->Clear(static_cast<IWeakObject*>(this));
      }
      const int32_t left = --this->mLockCount;
      if (left != 0) {
        return left;
      }
    }
  }
};

// The last release runs T::Shutdown() (the resource's own shutdown) and then Destroy.
template <class T, template <class> class Weak = VellWeakAdapter>
class RootRefLockWRShutdown : public RootRefLockWR<T, Weak> {
 public:
  using RootRefLockWR<T, Weak>::RootRefLockWR;

  void FinalRelease() override {
    ZORAssert(this->mLockCount == 0, "mLockCount == 0", "VellClass");
    this->Shutdown();
    this->Destroy();
  }
};

// Uncounted objects: static singletons and stack objects.
template <class B>
class RootNoLockImpl : public B {
 public:
  using B::B;

  void Lock() override {}
  int32_t Unlock() override { return 0; }
  uint32_t IsAutomatic() override { return VELL_AUTOMATIC; }
  int32_t GetLockCount() override { return 0; }
  void Destroy() override {}
};

template <class T>
class RootNoLock : public RootNoLockImpl<RootQIImpl<T>> {
 public:
  using RootNoLockImpl<RootQIImpl<T>>::RootNoLockImpl;
};

template <class T, template <class> class Weak = VellWeakAdapter>
class RootNoLockWR : public RootNoLockImpl<RootQIImplWR<Weak<T>>> {
 public:
  using RootNoLockImpl<RootQIImplWR<Weak<T>>>::RootNoLockImpl;
};

// Objects embedded in an owner: lock count and lifetime are the owner's. Construct with the
// owner's IRoot (the pointer is stored right after the object).
template <class B>
class RootParentLockImpl : public B {
 public:
  template <class... Args>
  explicit RootParentLockImpl(IRoot* parent, Args&&... args)
      : B(std::forward<Args>(args)...), mParent(parent) {}

  void Lock() override { mParent->Lock(); }
  int32_t Unlock() override { return mParent->Unlock(); }
  uint32_t IsAutomatic() override { return VELL_AUTOMATIC; }
  int32_t GetLockCount() override { return mParent->GetLockCount(); }
  void Destroy() override {}

  IRoot* GetParent() const { return mParent; }

 protected:
  IRoot* mParent;
};

template <class T>
class RootParentLock : public RootParentLockImpl<RootQIImpl<T>> {
 public:
  using RootParentLockImpl<RootQIImpl<T>>::RootParentLockImpl;
};

// Weak references to an embedded object are the owner's: IWeakObject is answered by the
// owner, so they are cleared when the owner dies (an embedded object never dies alone).
template <class T, template <class> class Weak = VellEmptyWeakAdapter>
class RootParentLockWR : public RootParentLockImpl<RootQIImpl<Weak<T>>> {
  using Base = RootParentLockImpl<RootQIImpl<Weak<T>>>;

 public:
  using Base::Base;

  bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags = 0) override {
    if (iid == IWeakObject::IID()) {
      return this->mParent->QueryInterface(iid, out, flags);
    }
    return Base::QueryInterface(iid, out, flags);
  }
};

// A class whose constructors set every member (each has an initialiser or is set by every
// constructor) declares `using VellSetsEveryMember = TheClass;`, and VellNew then builds it
// without zeroing its bytes first. The declaration names the class, so that the promise does
// not pass silently to a derived class that adds a member without an initialiser.
template <class Composed>
concept VellSetsEveryMember = requires {
  typename Composed::VellComposedClass::VellSetsEveryMember;
} && std::is_same_v<typename Composed::VellComposedClass::VellSetsEveryMember,
                    typename Composed::VellComposedClass>;

// Builds a composed object in the object block made for it: lock count 1. Without arguments
// it is value-initialised (zeroed, then constructed), as members without an initialiser
// expect; that zeroing became a `rep stos`, a fair part of a small object's creation, so a
// class that needs none is only constructed.
template <class Composed, class... Args>
[[gnu::always_inline]] inline Composed* VellConstructObject(void* block, Args&&... args) {
  if constexpr (sizeof...(Args) == 0 && VellSetsEveryMember<Composed>) {
    return new (block) Composed;
  } else {
    return new (block) Composed(std::forward<Args>(args)...);
  }
}

// The allocation tag of a class's objects (its name), found once: the identifier's accessor
// is a call with a guarded first use, made for every object otherwise.
template <class Composed>
inline const char* VellObjectTag() {
  static const char* const s_tag = Composed::Clsid().GetName();
  return s_tag;
}

// Creates a composed object behind an object header: lock count 1, owned by the caller.
// Null when the allocation fails; a throwing constructor frees the block and rethrows.
// VellNew's work, inline in the factories too: there the creation is all the factory does, and
// a call level of its own measured as a fair part of what a creation costs over new.
template <class Composed, class... Args>
[[gnu::always_inline]] inline Composed* VellNewInline(Args&&... args) {
  void* block = VellCreateObjectBlock(sizeof(Composed), VellObjectTag<Composed>());
  if (block == nullptr) {
    return nullptr;
  }
  try {
    return VellConstructObject<Composed>(block, std::forward<Args>(args)...);
  } catch (...) {
    VellFreeObjectBlock(block);
    throw;
  }
}

template <class Composed, class... Args>
Composed* VellNew(Args&&... args) {
  return VellNewInline<Composed>(std::forward<Args>(args)...);
}

// A factory asked for another interface than IRoot: creation, the query, the creation
// reference dropped. Out of line, so that the IRoot hand-over saves no registers.
template <class Composed>
[[gnu::noinline]] bool VellClassFactoryQuery(const Ve::IID& iid, void** out) {
  Composed* object = VellNew<Composed>();
  if (object == nullptr) {
    *out = nullptr;
    return false;
  }
  const bool found = object->QueryInterface(iid, out, 0);
  object->Unlock();
  return found;
}

// The class factory of a counted class: hands the caller exactly one reference. Asked for
// IRoot, the creation reference itself is handed over (what the query and release would do).
template <class Composed>
bool VellClassFactory(const Ve::IID& iid, void** out) {
  const uint32_t rootHash = g_vellIRootHash.load(std::memory_order_relaxed);
  if (iid.GetHash() != rootHash || rootHash == 0) [[unlikely]] {
    return VellClassFactoryQuery<Composed>(iid, out);
  }
  Composed* object = VellNewInline<Composed>();
  *out = object != nullptr ? object->GetRoot() : nullptr;
  return object != nullptr;
}
