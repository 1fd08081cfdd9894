// The classes the module itself exposes, registered at load.
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPythonWeakRef.h"

namespace {
VellRegisterClass s_pythonWeakRef(VellPythonWeakRefRegistration());
VellRegisterClass s_copier(VellCopierRegistration());
}  // namespace
