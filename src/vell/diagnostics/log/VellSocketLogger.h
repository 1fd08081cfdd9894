// The socket logger: the log over TCP to a viewer on this machine, one fixed 344-byte record
// per chunk of at most 255 characters, written in order by a sender thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "TrackableContainer.h"
#include "ZorExport.h"
#include "ZorLog.h"
#include "ZorMutex.h"
#include "ZorSemaphore.h"
#include "ZorThread.h"

inline constexpr size_t kSocketRecordSize = 344;

class VellSocketLogger {
 public:
  using Record = uint8_t[kSocketRecordSize];

  VellSocketLogger(const char* host, int32_t port);
  ~VellSocketLogger();
  VellSocketLogger(const VellSocketLogger&) = delete;
  VellSocketLogger& operator=(const VellSocketLogger&) = delete;

  // Connected, its sender runs and no send has failed.
  bool IsRunning() const { return m_sender != nullptr && m_stop.load() == 0; }
  void Log(ZorLogChannel_t& channel, ZOR::LogType type, const char* text);

 private:
  static uint32_t SendThread(void* logger);
  void SendLoop();
  bool SendRecord(const uint8_t* record);
  uint8_t* TakeRecord();
  void QueueRecord(uint8_t* record);
  uint8_t* PopRecord();
  void RecycleRecord(uint8_t* record);

  std::atomic<int32_t> m_stop{0};
  TrackableStdDeque<uint8_t*> m_messages{
      NamedStdAllocator<uint8_t*>("VellSocketLogger::m_messages")};
  ZorMutex m_queueMutex{"VellSocketLogger", "m_queueMutex"};
  ZorSemaphore m_wake;
  int m_socket = -1;
  ZorThreadHandle m_sender = nullptr;
  TrackableStdVector<uint8_t*> m_availableMessages{
      NamedStdAllocator<uint8_t*>("VellSocketLogger::m_availableMessages")};
  ZorMutex m_availableMutex{"VellSocketLogger", "m_availableMutex"};
  uint8_t m_hello[kSocketRecordSize] = {};
};

// Replaces a stopped or unconnected logger; false while a running one exists (it stays) or
// when connecting fails.
ZOR_API bool CreateSocketLogger(const char* host, int32_t port);
ZOR_API void LogToSocket(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                         const char* text);
// Ends the process's logger (null when none): for tests and shutdown.
ZOR_API void DestroySocketLogger();
