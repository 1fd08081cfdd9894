// Building the forwarder's body.
#include "LogglyBody.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTypeNames[] = {"info", "notice", "warning", "error"};
constexpr char kMarker[] = "!! ";
constexpr size_t kMaxKey = 31;

// One character as it goes inside a JSON string.
void AppendEscapedChar(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out += escaped;
      } else {
        out += c;
      }
  }
}

void AppendString(std::string& out, const char* text) {
  out += '"';
  for (const char* c = text ? text : ""; *c; ++c) AppendEscapedChar(out, *c);
  out += '"';
}

void AppendField(std::string& out, const char* key, const char* value) {
  AppendString(out, key);
  out += ": ";
  AppendString(out, value);
  out += ", ";
}

// The escaped text, cut after the character that brings it to the limit.
void AppendPlainMessage(std::string& out, const char* text) {
  out += "\"message\": \"";
  const size_t start = out.size() - 1;  // the value's opening quote
  for (const char* c = text; *c && out.size() - start < kLogglyPlainValueLimit; ++c)
    AppendEscapedChar(out, *c);
  out += '"';
}

// The object from its first brace: quotes switch strings on and off, an LF inside a string is
// escaped, outside one dropped. False when it would have to be cut.
bool AppendStructuredValue(std::string& out, const char* object) {
  const size_t start = out.size();
  bool inString = false;
  bool escaped = false;
  for (const char* c = object; *c; ++c) {
    if (inString && !escaped && *c == '"') {
      inString = false;
      out += '"';
    } else if (!inString && *c == '"') {
      inString = true;
      out += '"';
    } else if (*c == '\n') {
      if (inString) out += "\\n";
    } else if (inString && static_cast<unsigned char>(*c) < 0x20) {
      AppendEscapedChar(out, *c);
    } else {
      out += *c;
    }
    escaped = inString && !escaped && *c == '\\';
    if (out.size() - start > kLogglyStructuredValueLimit) return false;
  }
  return true;
}

// "!! key {...}": the key (at most 31 characters) and the object; false for other texts.
bool SplitStructured(const char* text, std::string& key, const char*& object) {
  if (strncmp(text, kMarker, sizeof kMarker - 1) != 0) return false;
  const char* c = text + sizeof kMarker - 1;
  while (*c == ' ') ++c;
  const char* keyStart = c;
  while (*c && *c != '{' && *c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') ++c;
  key.assign(keyStart, static_cast<size_t>(c - keyStart) < kMaxKey ? c - keyStart : kMaxKey);
  object = strchr(c, '{');
  return object != nullptr;
}

}  // namespace

void LogglyBuildJson(const LogglyPackageView& package, std::string& out) {
  out.clear();
  out += '{';
  char stamp[64];
  const LogUtcTime& t = package.time;
  snprintf(stamp, sizeof stamp, "[%04d.%02d.%02d %02d:%02d:%02d.%03dZ]", t.year, t.month, t.day,
           t.hour, t.minute, t.second, t.millisecond);
  AppendField(out, "timestamp", stamp);
  AppendField(out, "sessionid", package.sessionId);
  AppendField(out, "type", IsLogType(package.type) ? kTypeNames[package.type] : "info");
  AppendField(out, "module", package.facility);
  AppendField(out, "channel", package.object);
  const char* text = package.text ? package.text : "";
  std::string key;
  const char* object = nullptr;
  if (SplitStructured(text, key, object)) {
    const size_t keyStart = out.size();
    AppendString(out, key.c_str());
    out += ": ";
    if (AppendStructuredValue(out, object)) {
      out += '}';
      return;
    }
    out.resize(keyStart);
  }
  AppendPlainMessage(out, text);
  out += '}';
}
