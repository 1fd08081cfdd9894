// The resource manager singleton.
#include "resources/VellResMan.h"

#include "ZorThread.h"
#include "python/VellModuleRegistry.h"

VELL_DEFINE_CLASS(VellResMan, "vell", "VellResMan", "") {}

namespace {
VellRegisterClass s_registration(::Ve::ClassRegistration{VellResMan::ClassType_(),
                                                         &ClassRegistrarNullFactory, 1});
}  // namespace

bool VellResMan::Initialize() {
  m_mainThread.store(ZorGetCurrentThreadId());
  return true;
}

bool VellResMan::IsMainThread() {
  return m_mainThread.load() == ZorGetCurrentThreadId();
}

VellResMan& VellResManSingleton() {
  static RootNoLockWR<VellResMan> s_resMan;
  return s_resMan;
}
