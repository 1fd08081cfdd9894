// Quit signals: the handler only touches the lock-free quit slot of the message queue.
#include "PlatformSignals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "PlatformMessageQueue.h"

namespace {

// Set by the first signal; a later signal while the loop has not yet quit ends at once.
std::atomic<bool> s_quitRequested{false};

void OnQuitSignal(int signalNumber) {
  if (s_quitRequested.exchange(true) && PlatformQuitPending()) _exit(128 + signalNumber);
  PlatformPostQuitMessage(0);
}

}  // namespace

void PlatformInstallQuitSignals() {
  // The handler may interrupt an allocation, so the queue it posts to is made before it can run.
  PlatformMessageQueueHandle();
  struct sigaction action = {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
