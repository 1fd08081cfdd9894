// The process-wide error log.
#include "os/VellErrorLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZORMemory.h"
#include "os/VellOSChannels.h"

namespace {

constexpr size_t kDescriptionLimit = 8192;
// The size is tested before a record is added, so the log holds at most 256 records: the next one
// first writes them out and empties the list.
constexpr size_t kAutoflushAbove = 256;

// The system's message for an error number, or "Unknown".
std::string SystemErrorText(uint32_t error) {
  char buffer[256];
  // This is the GNU form of strerror_r, which may return a static string and leave the buffer
  // untouched, so only the returned pointer is used.
  const char* text = strerror_r(static_cast<int>(error), buffer, sizeof buffer);
  std::string message = text && *text ? text : "Unknown";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// A description with each line break and the blanks after it turned into "\n    ".
void AppendIndentedDescription(std::string& out, const char* description) {
  // For example, "a\n\n  b" becomes "a\n    b\n": a run of breaks and blanks collapses into one
  // indent, and a run at the very end adds nothing beyond the closing newline.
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

// The flag is held by reference, so its owner must outlive this log; Log tests and clears it with
// the mutex held.
VellErrorLog::VellErrorLog(uint8_t& muteNext)
    : m_muteNext(muteNext),
      m_mutex("VellOS", "mErrorLogMutex"),
      m_records(NamedStdAllocator<VellErrorRecord>("VellOS/mErrorLog")) {}

void VellErrorLog::Log(int32_t code, const Ve::Clsid* origin, const char* format, va_list args) {
  // Read before anything else, since locking or logging may overwrite errno.
  const uint32_t systemError = static_cast<uint32_t>(errno);
  ZorMutexScoped lock(m_mutex);
  // Tested ahead of the command codes, so a pending mute also swallows a flush or clear.
  if (m_muteNext) {
    m_muteNext = 0;
    return;
  }
  if (code == kVellErrorFlush) return Flush();
  if (code == kVellErrorClear) return Clear();
  if (m_records.size() >= kAutoflushAbove) {
    ZOR::LogFuncChannel(VellErrChannel(), ZOR::LOGTYPE_ERR, 0, "Autoflushing vell error log:");
    Flush();
    Clear();
  }
  // The sequence keeps counting across Clear, so numbers stay distinct after an autoflush; muted
  // calls and commands use none up.
  VellErrorRecord record = {code, origin, nullptr, m_sequence++, 0};
  if (code == kVellErrorSystem) {
    record.systemError = systemError;
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s",
                        SystemErrorText(systemError).c_str());
  }
  if (format) {
    char buffer[kDescriptionLimit];
    // Text beyond 8191 characters is cut off, and the result is passed on through "%s" so that
    // percent signs in it are not formatted again.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    record.description =
        ZORStrDupWithTracking(buffer, "Error/mDescription", "VellErrorLog", __LINE__);
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s", buffer);
  }
  m_records.push_back(record);
}

// Writes the records but keeps them; emptying the log takes a separate Clear.
void VellErrorLog::Flush() {
  const std::string text = Text();
  if (!text.empty()) ZOR::LogFuncChannel(VellErrChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text.c_str());
}

void VellErrorLog::Clear() {
  // Each record owns its description copy, so the copies are freed before the records go.
  for (VellErrorRecord& record : m_records) ZORFreeWithTracking(record.description);
  m_records.clear();
}

const VellErrorRecord* VellErrorLog::Get(int32_t index) {
  ZorMutexScoped lock(m_mutex);
  if (index < 0 || static_cast<size_t>(index) >= m_records.size()) return nullptr;
  // Points into the vector, so it holds only until a later Log call adds a record or clears the
  // list.
  return &m_records[index];
}

// The caller receives a fresh tracked copy even when the log is empty, in which case it is an
// empty string.
void VellErrorLog::GetText(char** text) {
  ZorMutexScoped lock(m_mutex);
  *text = m_records.empty() ? TrackedCopy("", "errorString") : TrackedCopy(Text(), "errorstring");
}

std::string VellErrorLog::Text() const {
  if (m_records.empty()) return std::string();
  std::string out = "\n";
  // Walks backwards for newest first. A kVellErrorPlain record with sequence 7, origin module
  // "vell", name "X" and description "bad" gives "7 : vell.X: bad\n".
  for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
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
  return out;
}
