// Waiting for any of several events: auto-reset events are eventfds, the wait is poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

// An unnamed auto-reset event. Signal and Reset may be called from any thread; Signal is
// also safe inside a signal handler.
class PlatformEvent {
 public:
  PlatformEvent();
  ~PlatformEvent();
  PlatformEvent(const PlatformEvent&) = delete;
  PlatformEvent& operator=(const PlatformEvent&) = delete;

  void Signal();
  // Cheap when the event was not signalled since the last reset: no system call then.
  void Reset();
  // The readable descriptor while signalled; -1 when the event could not be made.
  int Handle() const { return m_fd; }

 private:
  int m_fd;
  // Set before each signal; a reset drains the descriptor only after one. A signal racing a
  // reset may stay readable: the next wait then returns at once, as for a late signal.
  std::atomic<bool> m_signalled{false};
};

// One entry of a wait: a descriptor that becomes readable, and whether a wake through it
// consumes it (an auto-reset event) or leaves it to its owner.
struct PlatformWaitHandle {
  int fd;
  bool autoReset;
};

inline constexpr int kPlatformWaitTimeout = -1;
inline constexpr int kPlatformWaitFailed = -2;

// Waits up to timeoutMs (negative: no limit) for any handle to become readable and returns
// the lowest readable index, kPlatformWaitTimeout or kPlatformWaitFailed. An interrupted
// wait (a signal) counts as a wake without a handle: it returns kPlatformWaitTimeout early,
// so callers re-check their state, as they do after a time-out.
int PlatformWaitForAny(std::span<const PlatformWaitHandle> handles, int32_t timeoutMs);

// Consumes a pending wake-up of an eventfd (no effect when none is pending).
void PlatformDrainEventFd(int fd);
