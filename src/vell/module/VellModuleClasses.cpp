// The classes the module itself exposes, registered at load.
#include "VellClasses.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPythonWeakRef.h"

namespace {
VellRegisterClass s_pythonWeakRef(VellPythonWeakRefRegistration());
VellRegisterClass s_copier(VellCopierRegistration());
VellRegisterClass s_classes(VellClassesRegistration());
}  // namespace
