// The forwarder's queue and send thread. A package whose post fails in transport or is
// refused for now (408, 429, 5xx) stays first in the queue and is tried again after a pause
// that doubles from 1 s to 60 s; a package the service rejects (other 4xx) is dropped,
// counted. The queue is bounded; the oldest package gives way, counted.
#include "LogglyForwarder.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "IVellPaths.h"
#include "LogBackendSupport.h"
#include "LogglyBody.h"
#include "PlatformFile.h"
#include "TrackableContainer.h"
#include "ZORMemory.h"
#include "ZorMutex.h"
#include "ZorSemaphore.h"
#include "ZorStatisticsEntry.h"
#include "ZorThread.h"

namespace {

constexpr size_t kQueueLimit = 10'000;
constexpr uint32_t kFirstRetryMs = 1'000;
constexpr uint32_t kLastRetryMs = 60'000;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kLowSpeedSeconds = 30;
constexpr wchar_t kCertificates[] = L"bin://cacert.pem";

struct LogPackage {
  int64_t timeMs;
  std::string facility;
  std::string object;
  int32_t type;
  std::string message;
  std::string sessionId;  // as it was when the message was queued
};

ZorStaticStatisticsEntry& DroppedEntry() {
  static ZorStaticStatisticsEntry& s_entry = MakeLogStatistic(
      "LogglyLogging/MessagesDropped", "The number of messages dropped for some reason");
  return s_entry;
}
[[maybe_unused]] ZorStaticStatisticsEntry& s_registered = DroppedEntry();

// Never destroyed: the send thread runs until the process ends.
struct ForwarderState {
  std::atomic<bool> enabled{false};
  TrackableStdDeque<LogPackage*> queue{NamedStdAllocator<LogPackage*>("LogglyForwarder/m_queue")};
  ZorMutex queueMutex{"LogglyForwarder", "m_queueMutex"};
  ZorSemaphore wake;
  std::mutex sessionMutex;
  std::string sessionId;
  ZorThread* sendThread = nullptr;
  std::mutex controlMutex;
};

ForwarderState& s_state = *new ForwarderState;

struct Body {
  const std::string* text;
  size_t sent;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
  auto* body = static_cast<Body*>(data);
  const size_t wanted = size * count;
  const size_t left = body->text->size() - body->sent;
  const size_t given = wanted < left ? wanted : left;
  if (given == 0) return 0;
  memcpy(buffer, body->text->data() + body->sent, given);
  body->sent += given;
  return given;
}

size_t DiscardResponse(char*, size_t size, size_t count, void*) {
  return size * count;
}

enum class PostOutcome { delivered, retry, rejected };

PostOutcome Post(CURL* curl, const std::string& json) {
  Body body{&json, 0};
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  if (curl_easy_perform(curl) != CURLE_OK) return PostOutcome::retry;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 408 || status == 429 || status >= 500) return PostOutcome::retry;
  if (status >= 400) return PostOutcome::rejected;
  return PostOutcome::delivered;
}

// The certificate bundle shipped beside the binaries when there is one, else the system's.
std::string CertificateFile() {
  if (!VePaths) return {};
  const std::string path = PlatformWideToNative(VePaths->ResolvePath(kCertificates));
  return !path.empty() && access(path.c_str(), R_OK) == 0 ? path : std::string();
}

LogPackage* Front() {
  ZorMutexScoped lock(s_state.queueMutex);
  return s_state.queue.empty() ? nullptr : s_state.queue.front();
}

// Removes the front package when it is still the one posted (a full queue may have dropped it).
void PopIfFront(LogPackage* package) {
  ZorMutexScoped lock(s_state.queueMutex);
  if (!s_state.queue.empty() && s_state.queue.front() == package) {
    s_state.queue.pop_front();
    delete package;
  }
}

void SendThread(std::string url) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  const std::string certificates = CertificateFile();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!certificates.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificates.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardResponse);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);

  std::string json;
  uint32_t retryMs = kFirstRetryMs;
  for (;;) {
    LogPackage* package = Front();
    if (!package) {
      if (!s_state.wake.Wait() && ZorThreadStopRequested()) break;
      continue;
    }
    // The front package is only ever removed by this thread or by the bounded queue, which
    // keeps the newest; the copy below is taken under the lock.
    LogglyPackageView view{};
    {
      ZorMutexScoped lock(s_state.queueMutex);
      if (s_state.queue.empty() || s_state.queue.front() != package) continue;
      view = {LogClock::BreakDown(package->timeMs),
              package->sessionId.c_str(),
              package->type,
              package->facility.c_str(),
              package->object.c_str(),
              package->message.c_str()};
      LogglyBuildJson(view, json);
    }
    const PostOutcome outcome = Post(curl, json);
    if (outcome == PostOutcome::retry) {
      ZorThreadSleep(retryMs);
      retryMs = retryMs * 2 < kLastRetryMs ? retryMs * 2 : kLastRetryMs;
      continue;
    }
    retryMs = kFirstRetryMs;
    if (outcome == PostOutcome::rejected) DroppedEntry().Inc();
    PopIfFront(package);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

void LogglyForwarder::Enable(int32_t threshold, const std::string& url,
                             const std::string& sessionId) {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  {
    std::lock_guard<std::mutex> session(s_state.sessionMutex);
    s_state.sessionId = sessionId;
  }
  if (s_state.enabled.load()) return;
  if (!s_state.sendThread) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    s_state.sendThread = new ZorThread(&SendThread, url);
  }
  ZOR::RegisterLogListener(&LogglyForwarder::LogCallback,
                           static_cast<uint32_t>(ClampLogThreshold(threshold)), true, 1);
  s_state.enabled.store(true);
}

void LogglyForwarder::Disable() {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  ZOR::UnregisterLogListener(&LogglyForwarder::LogCallback);
  s_state.enabled.store(false);
}

bool LogglyForwarder::IsEnabled() {
  return s_state.enabled.load();
}

void LogglyForwarder::LogCallback(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t,
                                  const char* text) {
  auto* package = new LogPackage{LogClock::NowMs(),
                                 channel.facility ? channel.facility : "",
                                 channel.object ? channel.object : "",
                                 type,
                                 text ? text : "",
                                 {}};
  {
    std::lock_guard<std::mutex> session(s_state.sessionMutex);
    package->sessionId = s_state.sessionId;
  }
  LogPackage* dropped = nullptr;
  {
    ZorMutexScoped lock(s_state.queueMutex);
    if (s_state.queue.size() >= kQueueLimit) {
      dropped = s_state.queue.front();
      s_state.queue.pop_front();
    }
    s_state.queue.push_back(package);
  }
  if (dropped) {
    delete dropped;
    DroppedEntry().Inc();
  }
  s_state.wake.Release();
}
