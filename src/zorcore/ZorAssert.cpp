// The assertion handler behind every ZORAssert site.
#include "ZorAssert.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "PlatformDebugger.h"
#include "ZorLog.h"
#include "ZorLogText.h"
#include "ZorStackTrace.h"

namespace {
std::atomic<ZorAssertReportHook> s_reportHook{nullptr};
constexpr size_t kAssertTextSize = 512;
constexpr size_t kSymbolTextSize = 512;
// Frames of the capture and of Handle itself, left out of the report.
constexpr uint32_t kHandlerFrames = 2;

constexpr size_t kReportSize = 8192;

// The text and, below it, the call stack from the assertion site outwards, in one write.
// Built on the stack: assertions fire inside the allocator and the tracker too.
void WriteToDebugger(const char* text) {
  char report[kReportSize];
  size_t used = static_cast<size_t>(snprintf(report, sizeof report, "%s", text));
  ZorCallStack stack;
  ZorGetStackTrace(stack);
  char symbol[kSymbolTextSize];
  for (uint32_t i = kHandlerFrames; i < stack.count && used < sizeof report; ++i) {
    ZorGetSymbolText(stack.addresses[i], symbol, sizeof symbol);
    const int added = snprintf(report + used, sizeof report - used, "    0x%016" PRIXPTR " %s\n",
                               stack.addresses[i], symbol);
    if (added < 0 || static_cast<size_t>(added) >= sizeof report - used)
      break;  // drop a frame that does not fit
    used += static_cast<size_t>(added);
  }
  PlatformDebuggerOutput(report, std::min(used, sizeof report - 1));
}
}  // namespace

ZorAssertReportHook ZorAssertSetReportHook(ZorAssertReportHook hook) {
  return s_reportHook.exchange(hook, std::memory_order_acq_rel);
}

__attribute__((noinline)) ZORAssertResult ZORAssertHelper::Handle(const char* expression,
                                                                  const char* file, int32_t line) {
  if (IsDisabled()) return ZOR_ASSERT_IGNORE;

  char text[kAssertTextSize];
  const int length = snprintf(text, sizeof text, "Assertion failed in file %s at line %d:\n'%s'\n",
                              file ? file : "", line, expression ? expression : "");
  if (length >= static_cast<int>(sizeof text))
    text[ZorLogText::Utf8CompletePrefix(text, sizeof text - 1)] = '\0';
  WriteToDebugger(text);

  ZORAssertResult result = ZOR_ASSERT_UNHANDLED;
  if (ZorAssertReportHook hook = s_reportHook.load(std::memory_order_acquire))
    result = hook(kZorAssertReportType, text);
  if (result == ZOR_ASSERT_UNHANDLED) {
    // There is no one to ask: the question becomes an error message, answered with its
    // default button, Retry.
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text);
    result = ZOR_ASSERT_CONTINUE;
  }
  if (result == ZOR_ASSERT_IGNORE) m_disabled.store(true, std::memory_order_relaxed);
  return result;
}

void ZorDebugBreak() {
  PlatformDebugBreak();
}
