// Call-stack capture and symbolised printing (used by the memory tracker and assertions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ZorExport.h"

inline constexpr uint32_t kZorCallStackDepth = 32;

// Addresses are pointer-wide here (the stored width of a code address).
struct ZorCallStack {
  uint32_t count = 0;
  uintptr_t addresses[kZorCallStackDepth] = {};
};

// Takes and gives back one use of the symbol services (the tracker holds one while it lives).
// Nothing needs loading here; the first use only readies the unwinder, so that captures made
// later under a lock do not load it.
ZOR_API bool ZorLoadDbgHelp();
ZOR_API void ZorReleaseDbgHelp();

// Fills the stack of the calling thread; the first address lies inside this function.
ZOR_API void ZorGetStackTrace(ZorCallStack& stack);

// "name + 0xDISP" for a code address into text; false (and empty text) when no symbol is known.
ZOR_API bool ZorGetSymbolText(uintptr_t address, char* text, size_t size);

// Writes ", 0x%p(name + 0xDISP)" per address (an empty name when no symbol is known).
ZOR_API void ZorPrintStackTraceWithSymbols(FILE* out, const ZorCallStack& stack,
                                           uint32_t firstFrame = 0);
// Writes ", 0x%p" per address.
ZOR_API void ZorPrintStackTraceRaw(FILE* out, const ZorCallStack& stack, uint32_t firstFrame = 0);
