// For native tests with an embedded interpreter: the leak report leaves out the interpreter's
// own memory, and every clock the OS object reads follows one injected time. Included by the
// one source of a test program (it defines the leak report's hook).
#pragma once

#include <atomic>
#include <cstdint>

#include "os/VellClock.h"

// The interpreter keeps some memory past finalisation by design; our own leaks still count.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libpython3.11.so\n"
         // greenlet keeps the main thread's state past finalisation
         "leak:_greenlet\n";
}

// True time in microseconds; the system time also moves on by one unit on every read.
struct FakeClock {
  // Read by the OS object's wake-up thread too.
  static inline std::atomic<int64_t> trueMicroseconds = 1'000'000;
  static inline std::atomic<int64_t> systemReads = 0;
  static uint64_t Counter() { return static_cast<uint64_t>(trueMicroseconds); }
  static uint64_t Frequency() { return 1'000'000; }
  static uint32_t Tick() { return static_cast<uint32_t>(trueMicroseconds / 1000); }
  static int64_t System() {
    return 133'000'000'000'000'000 + trueMicroseconds * 10 + ++systemReads;
  }
  static void AdvanceMs(int64_t ms) { trueMicroseconds += ms * 1000; }
  static void Install() { VellClockSourcesInUse() = {&Counter, &Frequency, &Tick, &System}; }
};
