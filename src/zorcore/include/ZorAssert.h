// Assertion sites: a failed condition reports through the process's report hook (or stderr
// when there is none) and execution continues after the site.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZorExport.h"

enum ZORAssertResult : int32_t {
  ZOR_ASSERT_UNHANDLED = 0,  // only from the report hook: fall back to asking the user
  ZOR_ASSERT_CONTINUE = 1,   // retry: the site reports again next time
  ZOR_ASSERT_IGNORE = 2,     // the site stays silent from now on
  ZOR_ASSERT_BREAK = 3,      // break into the debugger
};

// The report type handed to the hook for an assertion.
inline constexpr int32_t kZorAssertReportType = 2;

using ZorAssertReportHook = ZORAssertResult (*)(int32_t reportType, const char* message);

// One per assertion site; constant-initialised, so a site costs no guard variable.
class ZORAssertHelper {
 public:
  constexpr ZORAssertHelper() = default;

  ZOR_API ZORAssertResult Handle(const char* expression, const char* file, int32_t line);

  bool IsDisabled() const { return m_disabled.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> m_disabled{false};
};

// Installs the hook (null removes it) and returns the one it replaces.
ZOR_API ZorAssertReportHook ZorAssertSetReportHook(ZorAssertReportHook hook);

// Raises SIGTRAP: stops in an attached debugger, ends the process otherwise.
ZOR_API void ZorDebugBreak();

// ZORAssert(cond), ZORAssert(cond, "expression text"), ZORAssert(cond, "expression text",
// "module"): the text defaults to the condition itself and the module to the source file.
#define ZORAssert(...) \
  ZOR_ASSERT_PICK(__VA_ARGS__, ZOR_ASSERT_3, ZOR_ASSERT_2, ZOR_ASSERT_1, unused)(__VA_ARGS__)
#define ZOR_ASSERT_PICK(a1, a2, a3, name, ...) name
#define ZOR_ASSERT_1(cond) ZOR_ASSERT_3(cond, #cond, __FILE__)
#define ZOR_ASSERT_2(cond, text) ZOR_ASSERT_3(cond, text, __FILE__)
#define ZOR_ASSERT_3(cond, text, file)                                           \
  do {                                                                           \
    if (!(cond)) [[unlikely]] {                                                  \
      static ZORAssertHelper zorAssertSite_;                                     \
      if (zorAssertSite_.Handle((text), (file), __LINE__) == ZOR_ASSERT_BREAK) { \
        ZorDebugBreak();                                                         \
      }                                                                          \
    }                                                                            \
  } while (0)
