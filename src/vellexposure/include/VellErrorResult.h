// The outcome of a native operation bound to Python: kind 0 is success; any other kind names
// the exception the binding raises with the message (VellGetExceptionForErrorCode).
#pragma once

#include <cstdint>
#include <string>

struct VellErrorResult {
  int32_t kind = 0;
  std::string message;

  bool Failed() const { return kind != 0; }
};

// The kind the binding raises as KeyError.
inline constexpr int32_t VELL_ERROR_KEY = 2;
