// Call-stack capture and symbolised printing.
#include "ZorStackTrace.h"

#include <atomic>
#include <cinttypes>

#include "PlatformStackTrace.h"

namespace {
// Symbol services need no loading here; the count keeps the pairing of the interface.
std::atomic<int32_t> s_symbolUses{0};
constexpr size_t kSymbolNameSize = 2000;
}  // namespace

bool ZorLoadDbgHelp() {
  if (s_symbolUses.fetch_add(1, std::memory_order_acq_rel) == 0) PlatformPrepareStackCapture();
  return true;
}

void ZorReleaseDbgHelp() {
  int32_t expected = s_symbolUses.load(std::memory_order_relaxed);
  while (expected > 0 &&
         !s_symbolUses.compare_exchange_weak(expected, expected - 1, std::memory_order_acq_rel)) {
  }
}

__attribute__((noinline)) void ZorGetStackTrace(ZorCallStack& stack) {
  ZorLoadDbgHelp();
  stack.count = PlatformCaptureStack(stack.addresses, kZorCallStackDepth);
  ZorReleaseDbgHelp();
  // Keeps this frame out of a tail call, so the first address stays inside this function.
  asm volatile("" ::: "memory");
}

bool ZorGetSymbolText(uintptr_t address, char* text, size_t size) {
  if (size == 0) return false;
  char name[kSymbolNameSize];
  uintptr_t displacement = 0;
  if (!PlatformLookupSymbol(address, name, sizeof name, displacement)) {
    text[0] = '\0';
    return false;
  }
  snprintf(text, size, "%s + 0x%" PRIXPTR, name, displacement);
  return true;
}

void ZorPrintStackTraceRaw(FILE* out, const ZorCallStack& stack, uint32_t firstFrame) {
  for (uint32_t i = firstFrame; i < stack.count; ++i)
    fprintf(out, ", 0x%016" PRIXPTR, stack.addresses[i]);
}

void ZorPrintStackTraceWithSymbols(FILE* out, const ZorCallStack& stack, uint32_t firstFrame) {
  char symbol[kSymbolNameSize + 32];
  for (uint32_t i = firstFrame; i < stack.count; ++i) {
    ZorGetSymbolText(stack.addresses[i], symbol, sizeof symbol);
    fprintf(out, ", 0x%016" PRIXPTR "(%s)", stack.addresses[i], symbol);
  }
}
