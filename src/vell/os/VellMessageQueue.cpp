// The library's face of the platform message queue.
#include "VellMessageQueue.h"

#include "PlatformMessageQueue.h"
#include "PlatformSignals.h"

void VellPostQuitMessage(int32_t exitCode) {
  PlatformPostQuitMessage(exitCode);
}

void VellInstallQuitSignals() {
  PlatformInstallQuitSignals();
}
