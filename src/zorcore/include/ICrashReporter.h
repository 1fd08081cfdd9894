// The host's crash reporter: the host may publish one in VeCrashes; the library only feeds
// it keys and switches. Only the operations the library calls are declared, in the order
// of the host's interface.
#pragma once

#include <cstdint>

#include "ZorExport.h"

class ICrashReporter {
 public:
  virtual void SetKeyValue(const wchar_t* key, const wchar_t* value) = 0;
  virtual void EnableUploads(bool enable) = 0;
  virtual bool IsUploadEnabled() = 0;
  virtual void SetBuildNumber(int32_t buildNumber) = 0;
  virtual void SetSessionFileDescriptor(int32_t fd) = 0;
  virtual void SetUserId(int32_t userId) = 0;
  virtual void SetSessionId(int64_t sessionId) = 0;

 protected:
  ~ICrashReporter() = default;  // owned by the host, never deleted through this interface
};

// Set by the host before it starts threads; null when there is no crash reporter.
ZOR_API extern ICrashReporter* VeCrashes;
