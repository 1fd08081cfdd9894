// The copier.
#include "python/VellCopier.h"

#include <cstring>

#include "VellInterfacePart.h"
#include "VellObjectHeader.h"
#include "ZorLog.h"
#include "python/VellDecoHooks.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellVarHandler.h"

namespace {

bool SameBytes(const Ve::VarEntry* e, const void* a, const void* b) {
  if (e->type == Ve::VarFixedString)
    return std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), e->size) == 0;
  return std::memcmp(a, b, e->size) == 0;
}

}  // namespace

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
  mPointers.ForEach([](const void*, IRoot* clone) { clone->Unlock(); });
  mPointers.Clear();
}

bool Copier::CopyTo(IRoot* source, IRoot** destination) {
  if (!source || !destination) return false;
  if (m_preCopy) {
    const int32_t answer = m_preCopy(source, destination, this, m_preCopyData);
    if (answer == 0) return true;
    if (answer == 1) return false;
  }
  IRoot* sourceRoot = source->GetRoot();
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
  } else if (IRoot** found = mPointers.Find(sourceRoot)) {
    (*found)->Lock();
    *destination = *found;
    --m_depth;
    return true;  // already copied in this run: no post-copy callback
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

bool Copier::CopyMembers(IRoot* source, IRoot* destination) {
  // Both objects are held for the copy: their parts come from the class tables, unlocked.
  auto* initialize = static_cast<IInitialize*>(VellInterfacePart(destination, IInitialize::IID()));
  auto* notify =
      initialize ? nullptr : static_cast<INotify*>(VellInterfacePart(destination, INotify::IID()));

  const Ve::ClassInfo* info = destination->ClassType();
  uint32_t part = 0;
  for (const Ve::ClassInfo* c = info; c; part += c->parentOffset, c = c->parent) {
    for (const Ve::VarEntry* e = c->members; e && e->name && e->type != Ve::VarNone; ++e) {
      if (!(e->editflags & Ve::EditPersist) || e->IsProperty()) continue;
      void* to = VeMapMemberOffset(destination, e, info, part);
      const void* from = VeMapMemberOffset(source, e, info, part);
      if (SameBytes(e, to, from)) continue;
      const Ve::VarHandler* handler = Ve::GetVarHandler(e->type);
      if (!handler || !handler->Copy(e, to, from, this)) return false;
      if (notify && !notify->OnMemberChanged(to)) return false;
    }
  }
  if (auto* custom = static_cast<ICopierCustomAssignment*>(
          VellInterfacePart(source, ICopierCustomAssignment::IID()))) {
    auto* target = static_cast<ICopierCustomAssignment*>(
        VellInterfacePart(destination, ICopierCustomAssignment::IID()));
    if (!custom->AssignTo(target, this)) return false;
  }
  if (void** header = VellGetObjectHeader(source);
      header && header[0] && !VellCopyDeco(source, destination))
    return false;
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
