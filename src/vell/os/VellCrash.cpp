// The crash-reporter functions of `vell` and the two ways of ending the process for crash
// tests.
#include <cxxabi.h>

#include <string>

#include "ICrashReporter.h"
#include "IVellOS.h"
#include "ZorLog.h"
#include "os/VellOS.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"

namespace {

void SetCrashKeyValues(std::wstring key, std::wstring value) {
  if (VeCrashes) VeCrashes->SetKeyValue(key.c_str(), value.c_str());
}
void SetCrashSessionFileDescriptor(int32_t fd) {
  if (VeCrashes) VeCrashes->SetSessionFileDescriptor(fd);
}
void SetCrashUserId(int32_t userId) {
  if (VeCrashes) VeCrashes->SetUserId(userId);
}
void SetCrashSessionId(int64_t sessionId) {
  if (VeCrashes) VeCrashes->SetSessionId(sessionId);
}
void EnableBreakpad(bool enable) {
  if (VeCrashes) VeCrashes->EnableUploads(enable);
}
bool IsBreakpadEnabled() {
  return VeCrashes && VeCrashes->IsUploadEnabled();
}
void SetBreakpadBuildNumber(int32_t buildNo) {
  if (VeCrashes) VeCrashes->SetBuildNumber(buildNo);
}

// A real divide-by-zero fault, also in sanitizer builds: the process must end by SIGFPE.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void DivideByZero() {
  // Both operands volatile: with a known dividend the compiler computes 1 / x without dividing.
  volatile int one = 1;
  volatile int zero = 0;
  volatile int result = one / zero;
  (void)result;
}

void CrashHorribly(bool reallyCrash) {
  if (!reallyCrash) return;
  VeOS->LogError(kVellErrorFlush, nullptr, nullptr);
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
                      "About to throw an exception that will kill the current process.");
  DivideByZero();
}

// A pure virtual call made in C++ is undefined, and the compiler drops it; the entry its table
// slot holds, the runtime's handler, is called instead.
void PureVirtualCall() {
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "About to make a pure virtual call.");
  __cxxabiv1::__cxa_pure_virtual();
}

template <auto Fn>
struct Typed {
  Typed(const char* name, const char* doc) {
    static VellRegisterTypedModuleFunction s_registration(name, VellTypedFunction<Fn>, doc,
                                                          VellSignatureOf<Fn>());
  }
};

Typed<&SetCrashKeyValues> s_keyValues(
    "SetCrashKeyValues",
    "Sets arbitrary key values for Breakpad uploads\n:param key: key string\n:param value: value "
    "string");
Typed<&SetCrashSessionFileDescriptor> s_sessionFile(
    "SetCrashSessionFileDescriptor",
    "Sets a session file descriptor, for writing log info in case of a crash\n:param fd: file "
    "descriptor");
Typed<&SetCrashUserId> s_userId(
    "SetCrashUserId",
    "Sets a user id, for writing to session file in case of a crash\n:param userId: user id");
Typed<&SetCrashSessionId> s_sessionId(
    "SetCrashSessionId",
    "Sets a session id, for writing to session file in case of a crash\n:param sessionId: "
    "session id");
Typed<&EnableBreakpad> s_enable(
    "EnableBreakpad",
    "Enable or disable breakpad\n:param enable: True to enable and False to disable");
Typed<&IsBreakpadEnabled> s_isEnabled("IsBreakpadEnabled",
                                      "Check if Breakpad upload is currently enabled");
Typed<&SetBreakpadBuildNumber> s_buildNumber(
    "SetBreakpadBuildNumber", "Set the build number for breakpad\n:param buildNo: build number");
Typed<&CrashHorribly> s_crash(
    "CrashHorribly",
    "Crashes Vell. Intended for testing crashdumps etc.\n:param reallyCrash: Pass in True if you "
    "really want to crash");
Typed<&PureVirtualCall> s_pureVirtual(
    "PureVirtualCall", "Induces a pure virtual call, which is supposed to crash the process.");

}  // namespace
