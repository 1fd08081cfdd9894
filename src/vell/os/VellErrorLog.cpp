// The process-wide error log: records with a code, an origin and a description, rendered as
// one text and flushed to the log output.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZORMemory.h"
#include "os/VellOS.h"

namespace {

constexpr size_t kDescriptionLimit = 8192;
constexpr size_t kAutoflushAbove = 256;

// The system's message for an error number, or "Unknown".
std::string SystemErrorText(uint32_t error) {
  char buffer[256];
  const char* text = strerror_r(static_cast<int>(error), buffer, sizeof buffer);
  std::string message = text && *text ? text : "Unknown";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// A description with each line break and the blanks after it turned into "\n    ".
void AppendIndentedDescription(std::string& out, const char* description) {
  for (const char* p = description; *p;) {
    if (*p == '\n') {
      while (*p == '\n' || *p == '\r' || *p == ' ') ++p;
      if (*p) out += "\n    ";
    } else {
      out += *p++;
    }
  }
  out += '\n';
}

char* TrackedCopy(const std::string& text, const char* tag) {
  return ZORStrDupWithTracking(text.c_str(), tag, "VellErrorLog", __LINE__);
}

}  // namespace

void VellOS::LogError(int32_t code, const Ve::Clsid* origin, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogErrorV(code, origin, format, args);
  va_end(args);
}

void VellOS::LogErrorV(int32_t code, const Ve::Clsid* origin, const char* format, va_list args) {
  const uint32_t systemError = static_cast<uint32_t>(errno);
  ZorMutexScoped lock(m_errorLogMutex);
  if (muteNextError) {
    muteNextError = 0;
    return;
  }
  if (code == kVellErrorFlush) {
    char* text = nullptr;
    GetErrorString(&text);
    if (text && *text) ZOR::LogFuncChannel(VellErrChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text);
    ZORFreeWithTracking(text);
    return;
  }
  if (code == kVellErrorClear) {
    for (VellErrorRecord& record : m_errorLog) ZORFreeWithTracking(record.description);
    m_errorLog.clear();
    return;
  }
  if (m_errorLog.size() >= kAutoflushAbove) {
    ZOR::LogFuncChannel(VellErrChannel(), ZOR::LOGTYPE_ERR, 0, "Autoflushing vell error log:");
    LogError(kVellErrorFlush, nullptr, nullptr);
    LogError(kVellErrorClear, nullptr, nullptr);
  }
  VellErrorRecord record = {code, origin, nullptr, m_errorSequence++, 0};
  if (code == kVellErrorSystem) {
    record.systemError = systemError;
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s",
                        SystemErrorText(systemError).c_str());
  }
  if (format) {
    char buffer[kDescriptionLimit];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    record.description =
        ZORStrDupWithTracking(buffer, "Error/mDescription", "VellErrorLog", __LINE__);
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s", buffer);
  }
  m_errorLog.push_back(record);
}

const VellErrorRecord* VellOS::GetError(int32_t index) {
  ZorMutexScoped lock(m_errorLogMutex);
  if (index < 0 || static_cast<size_t>(index) >= m_errorLog.size()) return nullptr;
  return &m_errorLog[index];
}

void VellOS::GetErrorString(char** text) {
  ZorMutexScoped lock(m_errorLogMutex);
  if (m_errorLog.empty()) {
    *text = TrackedCopy("", "errorString");
    return;
  }
  std::string out = "\n";
  for (auto it = m_errorLog.rbegin(); it != m_errorLog.rend(); ++it) {
    const VellErrorRecord& record = *it;
    // Appended piece by piece: chains of temporaries trip GCC 12's -Wrestrict in Release.
    out += std::to_string(static_cast<int32_t>(record.sequence));
    out += " : ";
    if (record.code == kVellErrorSystem) {
      out += '{';
      out += std::to_string(record.systemError);
      out += ':';
      out += SystemErrorText(record.systemError);
      out += '}';
    } else if (record.code != kVellErrorPlain) {
      out += "[Unknown]";
    }
    if (record.code != kVellErrorPlain) out += " in ";
    if (record.origin) {
      out += record.origin->GetModule();
      out += '.';
      out += record.origin->GetName();
    } else {
      out += "in unknown source";
    }
    if (record.description) {
      out += ": ";
      AppendIndentedDescription(out, record.description);
    }
  }
  *text = TrackedCopy(out, "errorstring");
}
