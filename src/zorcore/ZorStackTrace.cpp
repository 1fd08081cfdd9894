// Call-stack capture and symbolised printing.
#include "ZorStackTrace.h"

#include <execinfo.h>

#include <atomic>
#include <cinttypes>

namespace {
std::atomic<int32_t> s_symbolUses{0};
}

bool ZorLoadDbgHelp() {
  s_symbolUses.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ZorReleaseDbgHelp() { s_symbolUses.fetch_sub(1, std::memory_order_relaxed); }

__attribute__((noinline)) void ZorGetStackTrace(ZorCallStack& stack) {
  void* frames[kZorCallStackDepth];
  int count = backtrace(frames, static_cast<int>(kZorCallStackDepth));
  stack.count = count > 0 ? static_cast<uint32_t>(count) : 0;
  for (uint32_t i = 0; i < stack.count; ++i) stack.addresses[i] = reinterpret_cast<uintptr_t>(frames[i]);
}

void ZorPrintStackTraceRaw(FILE* out, const ZorCallStack& stack, uint32_t firstFrame) {
  for (uint32_t i = firstFrame; i < stack.count; ++i) fprintf(out, ", 0x%016" PRIXPTR, stack.addresses[i]);
}

void ZorPrintStackTraceWithSymbols(FILE* out, const ZorCallStack& stack, uint32_t firstFrame) {
  ZorPrintStackTraceRaw(out, stack, firstFrame);
}
