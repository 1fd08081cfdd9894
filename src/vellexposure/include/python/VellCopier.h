// The copier: copies the persisted members of one object into another of the same class, or
// clones an object with everything it references, keeping the topology (an object reached
// twice in one copy run is cloned once). Its copy is what IVellClasses::CopyObject and
// CloneObject run, and what object-valued members use while they are copied.
#pragma once

#include <memory>
#include <unordered_map>

#include "IVellClasses.h"
#include "VellClass.h"
#include "VellPointerMap.h"

class ICopier : public IRoot {
 public:
  VELL_INTERFACE_ID(ICopier)

  virtual void SetPreCopyCallback(VellPreCopyCallback callback, void* userData) = 0;
  virtual void SetPostCopyCallback(VellPostCopyCallback callback, void* userData) = 0;
  // A non-null *destination is copied into; a null one receives a clone (with its lock).
  virtual bool CopyTo(IRoot* source, IRoot** destination) = 0;

 protected:
  ~ICopier() = default;
};

// Offered by objects that finish themselves after a copy (then INotify is not told).
class IInitialize : public IRoot {
 public:
  VELL_INTERFACE_ID(IInitialize)

  virtual bool Initialize() = 0;

 protected:
  ~IInitialize() = default;
};

// How containers take part in copies: the source assigns its contents to the target.
class ICopierCustomAssignment : public IRoot {
 public:
  VELL_INTERFACE_ID(ICopierCustomAssignment)

  virtual bool AssignTo(ICopierCustomAssignment* target, ICopier* copier) = 0;

 protected:
  ~ICopierCustomAssignment() = default;
};

class Copier : public ICopier {
  VELL_CLASS(Copier, ICopier)

 public:
  Copier();
  virtual ~Copier();

  void SetPreCopyCallback(VellPreCopyCallback callback, void* userData) override;
  void SetPostCopyCallback(VellPostCopyCallback callback, void* userData) override;
  bool CopyTo(IRoot* source, IRoot** destination) override;

  // Hints from a container that is about to copy its elements through this copier; neither
  // changes what a copy does. Room in the map for as many clones as it has elements:
  void ExpectClones(size_t count) { mPointers.Reserve(count); }
  // The map's line for an element's look-up, loaded ahead of its copy:
  void PrefetchLookUp(const IRoot* source) const { mPointers.Prefetch(source); }
  // And once that line is in, the element's clone when it has one: loaded (what its hand-out
  // locks) and returned, for HandOutKnownClone.
  IRoot* PrefetchClone(const IRoot* source) {
    IRoot** clone = mPointers.Find(source);
    if (!clone) return nullptr;
    VellPrefetchObject(*clone);
    return *clone;
  }
  // A clone PrefetchClone returned in this copy run, with one more lock, when copying its
  // element would do no more than hand it out (no pre-copy callback asks first); else null,
  // and the element goes through CopyTo. Spares the call for the elements met again. Such a
  // clone stays in the map for the whole run: a clone leaves early only when its own copy
  // fails, and one found in the map is either complete or an object whose copy encloses the
  // container's, so it cannot fail before the container's copy is over.
  IRoot* HandOutKnownClone(IRoot* clone) {
    if (!clone || m_preCopy) return nullptr;
    clone->Lock();
    return clone;
  }

 private:
  struct ClassPlan;
  bool HandOutClone(const IRoot* root, IRoot** destination);
  bool CopyMembers(IRoot* source, IRoot* destination);
  const ClassPlan& PlanOf(IRoot* root);
  void ForgetClones();

  VellPreCopyCallback m_preCopy = nullptr;
  void* m_preCopyData = nullptr;
  VellPostCopyCallback m_postCopy = nullptr;
  void* m_postCopyData = nullptr;
  int32_t m_depth = 0;
  // Source identity -> its clone in this copy run; each clone holds one lock of the map's.
  VellPointerMap<IRoot*> mPointers{"Copier/mPointers"};
  // What a copy needs of each class met, found once per copier: the members it copies and
  // where the interfaces it asks for lie.
  std::unordered_map<const Ve::ClassInfo*, std::unique_ptr<ClassPlan>> m_plans;
  const ClassPlan* m_lastPlan = nullptr;
};

// The registration record (kept out of the module namespace).
ZOR_API const Ve::ClassRegistration& VellCopierRegistration();
