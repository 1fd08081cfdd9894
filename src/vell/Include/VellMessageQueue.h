// The process's message queue as the host sees it: one queue in the library, shared by the
// main loop, the host's own module and the quit signals.
#pragma once

#include <cstdint>

#include "ZorExport.h"

// Asks the main loop to quit: it pumps one more frame and returns.
ZOR_API void VellPostQuitMessage(int32_t exitCode);
// SIGINT and SIGTERM post the quit message; a second one while it is pending ends the process
// at once with 128 + the signal number.
ZOR_API void VellInstallQuitSignals();
