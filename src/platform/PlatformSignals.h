// SIGINT and SIGTERM as quit requests for the host's main loop.
#pragma once

// The first signal posts the quit message (exit code 0); a second one while that quit is
// still pending ends the process at once with 128 + the signal number.
void PlatformInstallQuitSignals();
