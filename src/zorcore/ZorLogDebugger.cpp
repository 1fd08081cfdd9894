// The debugger-output listener: one line per message on stderr.
#include <cstdio>
#include <cstring>

#include "PlatformDebugger.h"
#include "ZorLog.h"
#include "ZorLogText.h"

namespace {
constexpr const char* kLevelPrefixes[ZOR::kLogTypeCount] = {"[I] ", "[N] ", "[W] ", "[E] "};
constexpr size_t kLineSize = 256;
constexpr char kCutMarker[] = "...\n";
}  // namespace

void LogToDebugger(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char* text) {
  if (static_cast<uint32_t>(type) >= ZOR::kLogTypeCount || !text) return;
  // The line and, when it was cut, the marker go out in one write.
  char line[kLineSize + sizeof kCutMarker];
  int length = snprintf(line, kLineSize, "%s%s/%s:%s\n", kLevelPrefixes[type],
                        channel.facility ? channel.facility : "",
                        channel.object ? channel.object : "", text);
  if (length < 0) return;
  size_t used = static_cast<size_t>(length);
  if (used >= kLineSize) {
    used = ZorLogText::Utf8CutLength(line, used, kLineSize - 1);
    memcpy(line + used, kCutMarker, sizeof kCutMarker - 1);
    used += sizeof kCutMarker - 1;
  }
  PlatformDebuggerOutput(line, used);
}
