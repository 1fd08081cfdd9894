// The copier.
#include "python/VellCopier.h"

#include <cstring>
#include <vector>

#include "VellInterfacePart.h"
#include "VellObjectHeader.h"
#include "VellPrefetch.h"
#include "ZorLog.h"
#include "python/VellBindingInternal.h"
#include "python/VellDecoHooks.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellVarHandler.h"

namespace {

bool SameBytes(const Ve::VarEntry* e, const void* a, const void* b) {
  if (e->type == Ve::VarFixedString)
    return std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), e->size) == 0;
  return std::memcmp(a, b, e->size) == 0;
}

constexpr ptrdiff_t kNoPart = -1;

// An interface's part as an offset from the object's root (interface tables are the class's).
ptrdiff_t PartOffset(IRoot* root, const Ve::IID& iid) {
  IRoot* part = VellInterfacePart(root, iid);
  return part ? reinterpret_cast<char*>(part) - reinterpret_cast<char*>(root) : kNoPart;
}

template <class I>
I* PartAt(IRoot* root, ptrdiff_t offset) {
  return offset == kNoPart ? nullptr : reinterpret_cast<I*>(reinterpret_cast<char*>(root) + offset);
}

}  // namespace

struct Copier::ClassPlan {
  struct Member {
    const Ve::VarEntry* entry;
    const Ve::VarHandler* handler;  // null: the member cannot be copied
    ptrdiff_t offset;               // from the object's root
  };
  const Ve::ClassInfo* info;
  std::vector<Member> members;  // persisted, not properties: the class's, then each parent's
  ptrdiff_t initialize = kNoPart;
  ptrdiff_t notify = kNoPart;
  ptrdiff_t custom = kNoPart;
};

const Copier::ClassPlan& Copier::PlanOf(IRoot* root) {
  const Ve::ClassInfo* info = root->ClassType();
  if (m_lastPlan && m_lastPlan->info == info) return *m_lastPlan;
  std::unique_ptr<ClassPlan>& plan = m_plans[info];
  if (!plan) {
    plan = std::make_unique<ClassPlan>();
    plan->info = info;
    uint32_t part = 0;
    for (const Ve::ClassInfo* c = info; c; part += c->parentOffset, c = c->parent) {
      for (const Ve::VarEntry* e = c->members; e && e->name && e->type != Ve::VarNone; ++e) {
        if (!(e->editflags & Ve::EditPersist) || e->IsProperty()) continue;
        const auto* address = static_cast<char*>(VeMapMemberOffset(root, e, info, part));
        plan->members.push_back(
            {e, Ve::GetVarHandler(e->type), address - reinterpret_cast<char*>(root)});
      }
    }
    plan->initialize = PartOffset(root, IInitialize::IID());
    plan->notify = plan->initialize == kNoPart ? PartOffset(root, INotify::IID()) : kNoPart;
    plan->custom = PartOffset(root, ICopierCustomAssignment::IID());
  }
  m_lastPlan = plan.get();
  return *plan;
}

Copier::Copier() = default;

Copier::~Copier() {
  ForgetClones();
}

void Copier::SetPreCopyCallback(VellPreCopyCallback callback, void* userData) {
  m_preCopy = callback;
  m_preCopyData = userData;
}

void Copier::SetPostCopyCallback(VellPostCopyCallback callback, void* userData) {
  m_postCopy = callback;
  m_postCopyData = userData;
}

void Copier::ForgetClones() {
  // The clones lie apart in memory: each is loaded a few entries before its release, so their
  // misses overlap. The releases keep the map's order, and every clone not yet released still
  // holds the map's lock.
  constexpr size_t kAhead = 8;
  IRoot* ahead[kAhead];
  size_t seen = 0;
  mPointers.ForEach([&](const void*, IRoot* clone) {
    VellPrefetchObject(clone);
    IRoot*& slot = ahead[seen++ % kAhead];
    if (seen > kAhead) slot->Unlock();
    slot = clone;
  });
  for (size_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i) ahead[i % kAhead]->Unlock();
  mPointers.Clear();
}

bool Copier::CopyTo(IRoot* source, IRoot** destination) {
  if (!source || !destination) return false;
  if (m_preCopy) {
    const int32_t answer = m_preCopy(source, destination, this, m_preCopyData);
    if (answer == 0) return true;
    if (answer == 1) return false;
  }
  // An object copied before in this run is looked up by the pointer given before its root is
  // asked for: the map's keys are roots and objects do not overlap, so the pointer matches only
  // its own object's root, and the source is not touched again.
  if (!*destination && HandOutClone(source, destination)) return true;
  IRoot* sourceRoot = source->GetRoot();
  if (!*destination && sourceRoot != source && HandOutClone(sourceRoot, destination)) return true;
  bool ok = false;
  ++m_depth;
  if (*destination) {
    const Ve::ClassInfo* from = sourceRoot->ClassType();
    const Ve::ClassInfo* to = (*destination)->GetRoot()->ClassType();
    if (!(*from->clsid == *to->clsid)) {
      ZOR::LogFuncChannel(
          ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
          "In CopyTo, 'source' and 'dest must be of same type. Source is %s.%s, dest is %s.%s",
          from->clsid->GetModule(), from->clsid->GetName(), to->clsid->GetModule(),
          to->clsid->GetName());
    } else {
      ok = CopyMembers(sourceRoot, (*destination)->GetRoot());
    }
  } else {
    IRoot* clone = nullptr;
    if (VellCreateInstance(*sourceRoot->ClassType()->clsid, IRoot::IID(),
                           reinterpret_cast<void**>(&clone)) &&
        clone) {
      mPointers.Insert(sourceRoot, clone);  // the creation lock is the map's
      ok = CopyMembers(sourceRoot, clone);
      if (ok) {
        clone->Lock();
        *destination = clone;
      } else {
        // A failed clone is never handed out again, in this run or a later one.
        mPointers.Erase(sourceRoot);
        clone->Unlock();
      }
    }
  }
  if (--m_depth == 0) ForgetClones();
  if (ok && m_postCopy) m_postCopy(source, destination, this, m_postCopyData);
  return ok;
}

// Already copied in this run: the clone with one more lock, and no post-copy callback.
bool Copier::HandOutClone(const IRoot* root, IRoot** destination) {
  IRoot** found = mPointers.Find(root);
  if (!found) return false;
  (*found)->Lock();
  *destination = *found;
  return true;
}

bool Copier::CopyMembers(IRoot* source, IRoot* destination) {
  // Both objects are held for the copy: their parts come from the class tables, unlocked.
  const ClassPlan& to = PlanOf(destination);
  auto* initialize = PartAt<IInitialize>(destination, to.initialize);
  auto* notify = PartAt<INotify>(destination, to.notify);
  char* toRoot = reinterpret_cast<char*>(destination);
  char* fromRoot = reinterpret_cast<char*>(source);
  for (const ClassPlan::Member& m : to.members) {
    void* target = toRoot + m.offset;
    const void* from = fromRoot + m.offset;
    if (SameBytes(m.entry, target, from)) continue;
    if (!m.handler || !m.handler->Copy(m.entry, target, from, this)) return false;
    if (notify && !notify->OnMemberChanged(target)) return false;
  }
  // The source's own class answers for its part (the same class as the destination's).
  const ClassPlan& from = source->ClassType() == to.info ? to : PlanOf(source);
  if (auto* custom = PartAt<ICopierCustomAssignment>(source, from.custom)) {
    auto* target = PartAt<ICopierCustomAssignment>(destination, to.custom);
    if (!custom->AssignTo(target, this)) return false;
  }
  // While no object has a deco, no header is read for one.
  if (VellBinding::DecoOf(source) && !VellCopyDeco(source, destination)) return false;
  return initialize ? initialize->Initialize() : true;
}

VELL_DEFINE_CLASS(Copier, "vell", "Copier", "A Copier copies Vell objects") {
  c.Interface<ICopier>();
}

const Ve::ClassRegistration& VellCopierRegistration() {
  static const Ve::ClassRegistration registration =
      VELL_CLASS_REGISTRATION(RootRefLockWR<Copier>, Ve::kRegistrationNoModuleType);
  return registration;
}

namespace {

bool CopyWithStackCopier(IRoot* source, IRoot** destination, VellPreCopyCallback preCopy,
                         void* preCopyData, VellPostCopyCallback postCopy, void* postCopyData) {
  RootNoLockWR<Copier> copier;
  copier.SetPreCopyCallback(preCopy, preCopyData);
  copier.SetPostCopyCallback(postCopy, postCopyData);
  return copier.CopyTo(source, destination);
}

bool RunningCopierCopyTo(ICopier* copier, IRoot* source, IRoot** destination) {
  return copier->CopyTo(source, destination);
}

struct InstallCopier {
  InstallCopier() {
    VellSetObjectCopyFunction(CopyWithStackCopier);
    VellSetCopierCopyTo(RunningCopierCopyTo);
  }
} s_installCopier;

}  // namespace
