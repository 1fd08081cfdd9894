// The keyed object cache.
#include "resources/MotherLode.h"

#include "python/VellModuleRegistry.h"

VELL_DEFINE_CLASS(MotherLode, "vell", "MotherLode", "") {}

namespace {
using MotherLodeObject = RootRefLockWR<MotherLode>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(MotherLodeObject, 1));
}  // namespace

void MotherLode::Start() {
  m_started.store(true);
}

void MotherLode::Stop() {
  m_started.store(false);
}
