// The socket logger. Logging threads only fill records from a pool and queue them; the
// sender writes them whole. A failed send stops the logger for good: nothing is queued after
// it, and the queue is bounded, so a stalled viewer cannot grow the process without limit.
#include "VellSocketLogger.h"

#include <unistd.h>

#include <cstring>

#include "LogBackendSupport.h"
#include "PlatformProcessFacts.h"
#include "PlatformSocket.h"
#include "ShmLogLayout.h"
#include "ZORMemory.h"
#include "ZorStatisticsEntry.h"

using ShmLogLayout::Store;
using ShmLogLayout::StoreText;

namespace {

// Carries log messages to a TCP viewer through one shared logger object. LogToSocket passes the
// gate and hands the text to Log, which cuts it into fixed-size records; a queue and a semaphore
// bring these to the sender thread, and used records go back to a pool. One stop flag, read by
// both sides, ends the work when a send fails or the logger is destroyed. Creation and destruction
// hold one mutex, and the logger pointer changes only while the gate is closed.
constexpr size_t kChunk = 255;
constexpr size_t kPoolLimit = 100;
constexpr size_t kQueueLimit = 65'536;
constexpr int32_t kConnectTimeoutMs = 1000;

enum RecordKind : int32_t { kHello = 0, kWhole = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// Hello and log record fields.
constexpr size_t kKind = 0;
constexpr size_t kHelloValue = 8;
constexpr size_t kHelloPid = 16;
constexpr size_t kHelloZero = 20;
constexpr size_t kHelloComputer = 24;
constexpr size_t kHelloExecutable = 56;
// A full piece of 255 characters ends at 84 + 255 = 339, inside the 344-byte record, so zero bytes
// are left to terminate it.
constexpr size_t kTime = 8;
constexpr size_t kType = 16;
constexpr size_t kFacility = 20;
constexpr size_t kObject = 52;
constexpr size_t kText = 84;

ZorStaticStatisticsEntry& DroppedEntry() {
  static ZorStaticStatisticsEntry& s_entry = MakeLogStatistic(
      "SocketLogging/MessagesDropped", "The number of messages dropped for some reason");
  return s_entry;
}
[[maybe_unused]] ZorStaticStatisticsEntry& s_registered = DroppedEntry();

// The logger is replaced only with the gate closed and every listener call out of it.
LogListenerGate s_gate;
VellSocketLogger* s_logger = nullptr;
std::mutex s_replaceMutex;

void DestroyLocked() {
  s_gate.CloseAndWait();
  delete s_logger;
  s_logger = nullptr;
}

}  // namespace

// An early return leaves m_sender null, which IsRunning reports as not running. The hello is
// complete before the thread starts, because the sender reads it without a lock.
VellSocketLogger::VellSocketLogger(const char* host, int32_t port) {
  Store<int32_t>(m_hello, kKind, kHello);
  Store<int32_t>(m_hello, kHelloValue, 2);
  Store<int32_t>(m_hello, kHelloPid, static_cast<int32_t>(getpid()));
  Store<int32_t>(m_hello, kHelloZero, 0);
  StoreText(m_hello, kHelloComputer, PlatformComputerName().c_str(), 31);
  StoreText(m_hello, kHelloExecutable, PlatformExecutablePath().c_str(), 259);
  uint32_t address = 0;
  // The range test comes before the cast to 16 bits, which would turn 70000 into 4464.
  if (port < 0 || port > 0xFFFF || !PlatformParseDottedIPv4(host, address)) return;
  m_socket = PlatformTcpConnect(address, static_cast<uint16_t>(port), kConnectTimeoutMs);
  if (m_socket < 0) return;
  m_sender = ZorCreateThread(&VellSocketLogger::SendThread, this, ZorThreadPriorityNormal);
}

// The shutdown comes first so that a sender blocked in a write can return and be joined. The
// socket is closed only after the join, since the sender uses the descriptor until then. Records
// still queued are freed unsent.
VellSocketLogger::~VellSocketLogger() {
  PlatformShutdownSocket(m_socket);
  if (m_sender) {
    m_stop.store(1);
    m_wake.Release();
    ZorJoinThread(m_sender, nullptr);
  }
  PlatformCloseSocket(m_socket);
  for (uint8_t* record : m_availableMessages) ZORFreeWithTracking(record);
  for (uint8_t* record : m_messages) ZORFreeWithTracking(record);
}

uint32_t VellSocketLogger::SendThread(void* logger) {
  static_cast<VellSocketLogger*>(logger)->SendLoop();
  return 0;
}

void VellSocketLogger::SendLoop() {
  if (!SendRecord(m_hello)) return;
  while (m_stop.load() == 0) {
    // Each queued record releases the semaphore once, but the inner loop drains the whole queue,
    // so a later wait may return to an empty queue and just wait again.
    m_wake.Wait();
    while (m_stop.load() == 0) {
      uint8_t* record = PopRecord();
      if (!record) break;
      SendRecord(record);
      RecycleRecord(record);
    }
  }
}

bool VellSocketLogger::SendRecord(const uint8_t* record) {
  if (PlatformSendAll(m_socket, record, kSocketRecordSize)) return true;
  m_stop.store(1);
  return false;
}

uint8_t* VellSocketLogger::TakeRecord() {
  uint8_t* record = nullptr;
  {
    ZorMutexScoped lock(m_availableMutex);
    if (!m_availableMessages.empty()) {
      record = m_availableMessages.back();
      m_availableMessages.pop_back();
    }
  }
  if (!record)
    record = static_cast<uint8_t*>(
        ZORMallocWithTracking(kSocketRecordSize, "VellSocketLogger::Message", __FILE__, __LINE__));
  if (record) memset(record, 0, kSocketRecordSize);  // a recycled record keeps nothing of before
  return record;
}

// Takes over the record. The limit of 65,536 records of 344 bytes holds about 21.5 MB; beyond it
// the new record is dropped and the queued ones stay.
void VellSocketLogger::QueueRecord(uint8_t* record) {
  {
    ZorMutexScoped lock(m_queueMutex);
    if (m_messages.size() < kQueueLimit) {
      m_messages.push_back(record);
      record = nullptr;
    }
  }
  // Done after the queue lock is released, so the two mutexes are never held together.
  if (record) {
    DroppedEntry().Inc();
    RecycleRecord(record);
    return;
  }
  m_wake.Release();
}

uint8_t* VellSocketLogger::PopRecord() {
  ZorMutexScoped lock(m_queueMutex);
  if (m_messages.empty()) return nullptr;
  uint8_t* record = m_messages.front();
  m_messages.pop_front();
  return record;
}

void VellSocketLogger::RecycleRecord(uint8_t* record) {
  {
    ZorMutexScoped lock(m_availableMutex);
    if (m_availableMessages.size() < kPoolLimit) {
      m_availableMessages.push_back(record);
      return;
    }
  }
  ZORFreeWithTracking(record);
}

void VellSocketLogger::Log(ZorLogChannel_t& channel, ZOR::LogType type, const char* text) {
  const uint64_t now = static_cast<uint64_t>(LogClock::NowMs());
  const size_t length = strlen(text);
  // A text of 600 characters becomes kFirst with 255, kMiddle with 255 and kLast with 90; one of
  // 510 becomes kFirst and kLast, since 255 + 255 is not below 510. The pieces share one time, and
  // the loop ends early once the logger stops.
  for (size_t i = 0; i < length && IsRunning(); i += kChunk) {
    uint8_t* record = TakeRecord();
    if (!record) return;
    const int32_t kind =
        i == 0 ? (length <= kChunk ? kWhole : kFirst) : (i + kChunk < length ? kMiddle : kLast);
    Store<int32_t>(record, kKind, kind);
    Store<uint64_t>(record, kTime, now);
    Store<int32_t>(record, kType, type);
    StoreText(record, kFacility, channel.facility, 31);
    StoreText(record, kObject, channel.object, 31);
    const size_t piece = length - i < kChunk ? length - i : kChunk;
    memcpy(record + kText, text + i, piece);
    QueueRecord(record);
  }
}

bool CreateSocketLogger(const char* host, int32_t port) {
  std::lock_guard<std::mutex> guard(s_replaceMutex);
  if (s_logger && s_logger->IsRunning()) return false;
  DestroyLocked();
  auto* logger = new VellSocketLogger(host, port);
  if (!logger->IsRunning()) {
    delete logger;
    return false;
  }
  s_logger = logger;
  // Opened only after the pointer is set, because LogToSocket uses s_logger behind the gate
  // without a null test.
  s_gate.Open();
  return true;
}

void DestroySocketLogger() {
  std::lock_guard<std::mutex> guard(s_replaceMutex);
  DestroyLocked();
}

void LogToSocket(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char* text) {
  LogListenerScope scope(s_gate);
  if (!scope || !text || !*text || !s_logger->IsRunning()) return;
  s_logger->Log(channel, type, text);
}
