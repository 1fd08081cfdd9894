// The least form of the verification services: no manifest is checked yet, so the verification
// context is always ready and an installation has no directives.
#include "platform/VellPlatformServices.h"

bool InitVerificationContext() {
  return true;
}

bool VerifyInstalledFiles(std::vector<std::wstring>& directives) {
  directives.clear();
  return true;
}
