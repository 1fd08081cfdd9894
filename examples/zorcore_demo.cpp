// The shipped example: the core library at work. Log channels and listeners, a worker
// thread, a tracked allocation seen by the memory tracker, and a symbolised stack trace.
#include <cinttypes>
#include <cstdio>

#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"
#include "ZorStackTrace.h"
#include "ZorThread.h"
#include "ZorTime.h"

namespace {

ZorLogChannel_t s_demoChannel{"vell", "Demo"};
ZorLogChannel_t s_workerChannel{"vell", "Worker"};

// A listener for the main thread only, from warnings up: it keeps what it heard.
int s_mainThreadWarnings = 0;
void CountMainThreadWarnings(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t,
                             const char* text) {
  ++s_mainThreadWarnings;
  std::printf("  (main-thread listener heard %s on %s/%s: \"%s\")\n",
              type == ZOR::LOGTYPE_ERR ? "an error" : "a warning", channel.facility, channel.object,
              text);
}

uint32_t CountPrimes(void* argument) {
  const uint32_t limit = *static_cast<uint32_t*>(argument);
  uint32_t primes = 0;
  for (uint32_t n = 2; n < limit; ++n) {
    bool prime = true;
    for (uint32_t d = 2; d * d <= n && prime; ++d) prime = n % d != 0;
    primes += prime;
  }
  ZOR::LogFuncChannel(s_workerChannel, ZOR::LOGTYPE_NOTICE, 0, "%u primes below %u", primes, limit);
  return primes;
}

__attribute__((noinline)) void PrintWhereWeAre() {
  ZorCallStack stack;
  ZorGetStackTrace(stack);
  std::printf("Call stack (%u frames, innermost first):\n", stack.count);
  char symbol[512];
  for (uint32_t i = 0; i < stack.count; ++i) {
    ZorGetSymbolText(stack.addresses[i], symbol, sizeof symbol);
    std::printf("  #%-2u 0x%016" PRIXPTR " %s\n", i, stack.addresses[i], symbol[0] ? symbol : "?");
  }
}

__attribute__((noinline)) void ShowStackTrace() {
  PrintWhereWeAre();
  asm volatile("" ::: "memory");  // keeps this frame on the stack
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // keeps our lines in order with the listener's stderr lines
  std::printf("== vell core library demo ==\n\n");

  // Logging: every level to the debugger output (stderr), warnings and errors of the main
  // thread to a listener of our own.
  ZOR::SetLogMainThreadId();
  ZOR::RegisterLogListener(LogToDebugger, 0, true, 1);
  ZOR::RegisterLogListener(CountMainThreadWarnings, ZOR::LOGTYPE_WARN, false, 0);
  std::printf("Log channels and listeners:\n");
  ZOR::LogFuncChannel(s_demoChannel, ZOR::LOGTYPE_INFO, 0, "demo starting, process %u",
                      ZorGetCurrentProcessId());
  ZOR::LogFuncChannel(s_demoChannel, ZOR::LOGTYPE_WARN, 0, "a warning from the main thread");
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                      "an error on the library's own channel");

  // A worker thread: its warning reaches the debugger output but not the main-thread listener.
  std::printf("\nThreads:\n");
  const uint64_t start = ZorGetTimestamp();
  uint32_t limit = 200000;
  ZorThreadHandle counter = ZorCreateThread(CountPrimes, &limit, ZorThreadPriorityNormal);
  ZorThread warner([] {
    ZOR::LogFuncChannel(s_workerChannel, ZOR::LOGTYPE_WARN, 0, "a warning from a worker");
  });
  warner.Wait();
  uint32_t primes = 0;
  if (counter && ZorJoinThreadWithTimeout(counter, 10000, &primes) == 0) {
    const double ms = static_cast<double>(ZorGetTimestamp() - start) * 1000.0 /
                      static_cast<double>(ZorGetTimestampFrequency());
    std::printf("  worker thread returned %u after %.1f ms\n", primes, ms);
  }
  std::printf(
      "  the main-thread listener heard %d messages (the worker's warning was not for it)\n",
      s_mainThreadWarnings);

  // A tracked allocation, seen by the memory tracker under its owner tag.
  std::printf("\nTracked allocation:\n");
  ZorEnableMemoryTracking();
  void* block = ZORMallocWithTracking(64 * 1024, "Demo/block", __FILE__, __LINE__);
  uint32_t blocks = 0;
  uint64_t bytes = 0;
  if (ZorMemoryTrackerGetCount(blocks) && ZorMemoryTrackerGetSize(bytes)) {
    std::printf("  tracker holds %u block(s), %" PRIu64 " bytes; summary by tag:\n", blocks, bytes);
  }
  ZorMemoryTrackerDumpSummary(stdout);
  ZORFreeWithTracking(block);
  ZorDisableMemoryTracking();

  std::printf("\n");
  ShowStackTrace();

  std::printf("\nMessages counted: %u info, %u notice, %u warning, %u error; last error: \"%s\"\n",
              ZOR::GetLogCounter(ZOR::LOGTYPE_INFO), ZOR::GetLogCounter(ZOR::LOGTYPE_NOTICE),
              ZOR::GetLogCounter(ZOR::LOGTYPE_WARN), ZOR::GetLogCounter(ZOR::LOGTYPE_ERR),
              ZOR::GetLastLoggedError());
  ZOR::UnregisterLogListener(CountMainThreadWarnings);
  ZOR::UnregisterLogListener(LogToDebugger);
  return 0;
}
