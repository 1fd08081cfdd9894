// The object recycler.
#include "resources/VellObjectRecycler.h"

#include "python/VellModuleRegistry.h"

VELL_DEFINE_CLASS(VellObjectRecycler, "vell", "VellObjectRecycler", "") {}

namespace {
using VellObjectRecyclerObject = RootRefLockWR<VellObjectRecycler>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellObjectRecyclerObject, 1));
}  // namespace

void VellObjectRecycler::Update(int64_t) {}
