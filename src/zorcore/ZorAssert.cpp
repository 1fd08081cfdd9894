// The assertion handler behind every ZORAssert site.
#include "ZorAssert.h"

#include <cstdio>

#include "PlatformDebugger.h"
#include "ZorLog.h"

namespace {
std::atomic<ZorAssertReportHook> s_reportHook{nullptr};
constexpr size_t kAssertTextSize = 512;
}  // namespace

ZorAssertReportHook ZorAssertSetReportHook(ZorAssertReportHook hook) {
  return s_reportHook.exchange(hook, std::memory_order_acq_rel);
}

ZORAssertResult ZORAssertHelper::Handle(const char* expression, const char* file, int32_t line) {
  if (IsDisabled()) return ZOR_ASSERT_IGNORE;

  char text[kAssertTextSize];
  snprintf(text, sizeof text, "Assertion failed in file %s at line %d:\n'%s'\n", file ? file : "", line,
           expression ? expression : "");
  PlatformDebuggerOutput(text);

  ZORAssertResult result = ZOR_ASSERT_UNHANDLED;
  if (ZorAssertReportHook hook = s_reportHook.load(std::memory_order_acquire)) result = hook(kZorAssertReportType, text);
  if (result == ZOR_ASSERT_UNHANDLED) {
    // No one to ask: the message box stands in as an error message, answered with its
    // default button, Retry.
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "Assertion failed: %s", text);
    result = ZOR_ASSERT_CONTINUE;
  }
  if (result == ZOR_ASSERT_IGNORE) m_disabled.store(true, std::memory_order_relaxed);
  return result;
}

void ZorDebugBreak() { PlatformDebugBreak(); }
