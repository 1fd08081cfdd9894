// The file logger. Producers copy messages into the ring; the sender formats each entry and
// writes it outside the ring's lock (the slot it took stays untouched until its next take),
// handing every entry to the system before it takes the next.
#include "FileLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "LogBackendSupport.h"
#include "LogMessageRing.h"
#include "RingLoggerCore.h"
#include "ZorMutex.h"
#include "ZorSemaphore.h"
#include "ZorThread.h"
#include "diagnostics/TaskletZones.h"

namespace {

using FileLogMessage = LogRingMessage;  // time in milliseconds

struct NamedZorMutex : ZorMutex {
  NamedZorMutex() : ZorMutex("FileMessageCircularBuffer", "m_lock") {}
};
using FileMessageCircularBuffer = LogMessageRing<FileLogMessage, NamedZorMutex>;

constexpr LoggerStatistics::Names kStatisticsNames = {
    {"FileLogging/Messages", "The number of log messages we have recived"},
    {"FileLogging/MessagesDropped", "The number of messages dropped for some reason"},
    {"FileLogging/BufferFull", "Number of times we encountered a inter-thread full buffer"},
    {"FileLogging/BufferOutOfOrder",
     "Number of times we encountered a out of order message from the inter-thread buffer"},
    {"FileLogging/BytesSent", "The amount of bytes sent out via file logging"},
    {"FileLogging/PacketsSent", "The amount of file packets sent out via file logging"},
};

LoggerStatistics& Statistics() {
  static LoggerStatistics* s_statistics = new LoggerStatistics(kStatisticsNames);
  return *s_statistics;
}
// Registered at load, as the other static entries are.
[[maybe_unused]] LoggerStatistics& s_registered = Statistics();

// Never destroyed: a sender may still wait on the semaphore while the process exits.
struct FileLoggerState : RingLoggerCore<FileMessageCircularBuffer> {
  ZorSemaphore wake;
  std::string role;
  std::string directory;
  // The open file outlives a stop: it stays open until the name changes.
  int file = -1;
  std::string fileName;
  int64_t fileHour = -1;
  int pid = 0;
};

FileLoggerState& s_state = *new FileLoggerState;

// The file of the message's hour; the name is formatted only when the hour changes.
void SwitchFile(const LogUtcTime& time) {
  const int64_t hour = ((time.year * 16 + time.month) * 32 + time.day) * 32 + time.hour;
  if (s_state.file >= 0 && hour == s_state.fileHour) return;
  char name[4096];
  snprintf(name, sizeof name, "%s/%s-%04d.%02d.%02d.%02d-%d.log", s_state.directory.c_str(),
           s_state.role.c_str(), time.year, time.month, time.day, time.hour, s_state.pid);
  s_state.fileHour = hour;
  if (name == s_state.fileName) return;
  if (s_state.file >= 0) close(s_state.file);
  // Appends, so that a role used again within the hour keeps what it wrote before; never
  // through a link planted where the log file goes.
  s_state.file = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  s_state.fileName = name;
}

// The whole entry in one buffer: LF inside the text becomes CR LF; the entry ends in CR CR LF.
void FormatEntry(const FileLogMessage& message, const LogUtcTime& time, std::string& entry) {
  char header[512];
  int length =
      snprintf(header, sizeof header,
               "[%04d-%02d-%02d %02d:%02d:%02d:%03dZ]\t%" PRIu64 "\t%d\t%d\t%s\t%s\t%s\t\r\n",
               time.year, time.month, time.day, time.hour, time.minute, time.second,
               time.millisecond, message.sequence, LogLevelNumber(message.type), s_state.pid,
               s_state.role.c_str(), message.facility, message.object);
  if (length < 0) length = 0;
  if (static_cast<size_t>(length) >= sizeof header) length = sizeof header - 1;
  entry.assign(header, static_cast<size_t>(length));
  const char* text = message.text;
  const char* end = text + message.textLength;
  while (text < end) {
    const char* lineEnd = static_cast<const char*>(memchr(text, '\n', end - text));
    const char* pieceEnd = lineEnd ? lineEnd : end;
    entry.append(text, pieceEnd);
    if (lineEnd) entry.append("\r\n", 2);
    text = pieceEnd + (lineEnd ? 1 : 0);
  }
  entry.append("\r\r\n", 3);
}

// One write hands the entry to the system before the next is taken: a crash of the process
// loses at most the entry being written.
bool WriteEntry(const std::string& entry) {
  if (s_state.file < 0) return false;
  size_t done = 0;
  while (done < entry.size()) {
    const ssize_t wrote = write(s_state.file, entry.data() + done, entry.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

uint32_t FileLoggingThreadFunc(void*) {
  tmTaskletZone zone(2, "ZOR::FileLoggingThreadFunc");
  uint64_t last = 0;
  std::string entry;
  entry.reserve(1024);
  for (;;) {
    const FileLogMessage* message = s_state.ring->Take();
    if (!message) {
      if (!s_state.IdleOrEnd([] { s_state.wake.Wait(); })) return 0;
      continue;
    }
    if (!CheckTakenMessage(*message, last, Statistics())) continue;
    const LogUtcTime time = LogClock::BreakDown(message->time);
    SwitchFile(time);
    FormatEntry(*message, time, entry);
    if (!WriteEntry(entry)) Statistics().dropped.Inc();
  }
}

void StopLocked() {
  if (!s_state.running) return;
  s_state.StopSender(&ZOR::LogToFile, [] { s_state.wake.Release(); });
  s_state.role.clear();
}

}  // namespace

bool FileLogger::Start(int32_t threshold, const char* directory, const char* role) {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  StopLocked();
  s_state.role = role ? role : "";
  s_state.directory = directory ? directory : "";
  s_state.pid = static_cast<int>(getpid());
  s_state.fileHour = -1;  // the directory or role may have changed
  while (s_state.wake.WaitFor(0)) {
  }  // a release left over from the last stop
  // A ring or thread that cannot be made has been logged; nothing runs then.
  if (!s_state.StartSender("FileMessageCircularBuffer/Data", "FileLogger.cpp",
                           &FileLoggingThreadFunc))
    return true;
  ZOR::RegisterLogListener(&ZOR::LogToFile, static_cast<uint32_t>(ClampLogThreshold(threshold)),
                           true, 0);
  return true;
}

void FileLogger::Stop() {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  StopLocked();
}

bool FileLogger::IsRunning() {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  return s_state.running;
}

bool FileLogger::IsRingFull() {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  return s_state.ring && s_state.ring->IsFull();
}

void ZOR::LogToFile(ZorLogChannel_t& channel, LogType type, uint32_t, const char* text) {
  tmTaskletZone zone(2, "ZOR::LogToFile");
  Statistics().messages.Inc();
  s_state.Queue(
      Statistics(), channel, type, LogClock::NowMs(), text, [] { ZorThreadSleep(0); },
      [] { s_state.wake.Release(); });
}
