// What the file and network loggers share: the ring, the sender thread and its wake-up, the
// gate the producers pass and the order of a start and a stop. Each logger adds its own
// output and calls these from its listener, its sender and its start and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "LogBackendSupport.h"
#include "LogMessageRing.h"
#include "ZorLog.h"
#include "ZorThread.h"

template <class Ring>
struct RingLoggerCore {
  static constexpr uint32_t kSlotCount = 128;

  // Start, stop and the state queries run on the main thread; the mutex keeps a second
  // caller out all the same.
  std::mutex controlMutex;
  bool running = false;
  std::atomic<bool> senderStop{false};  // set once every producer has left the gate
  Ring* ring = nullptr;
  ZorThreadHandle sender = nullptr;
  // What every message changes, on a cache line of its own: the sender's reads of the other
  // fields do not take it away from the logging threads.
  struct alignas(64) ProducerLine {
    LogListenerGate gate;
    std::atomic<uint64_t> counter{1};  // changed under the ring's lock
  } producers;

  // A new ring, numbering from 1, producers admitted, then the sender. False (nothing runs)
  // when the ring or the thread cannot be made.
  bool StartSender(const char* tag, const char* file, ZorThreadFunction senderFunction) {
    ring = new Ring(kSlotCount, tag, file);
    if (!ring->IsValid()) {
      FreeRing();
      return false;
    }
    producers.counter.store(1);
    senderStop.store(false);
    producers.gate.Open();
    sender = ZorCreateThread(senderFunction, nullptr, ZorThreadPriorityNormal);
    if (!sender) {
      producers.gate.CloseAndWait();
      FreeRing();
      return false;
    }
    running = true;
    return true;
  }

  // No new messages, then every producer out, then the sender drains the ring and ends;
  // only then is the ring freed. wake() wakes the sender.
  template <class Wake>
  void StopSender(ZorLogListenerFunc listener, Wake&& wake) {
    running = false;
    ZOR::UnregisterLogListener(listener);
    producers.gate.CloseAndWait();
    senderStop.store(true);
    wake();
    ZorJoinThread(sender, nullptr);
    sender = nullptr;
    FreeRing();
  }

  // The sender found the ring empty: false when it is to end, else it has slept through
  // sleep() unless a message arrived meanwhile.
  template <class Sleep>
  bool IdleOrEnd(Sleep&& sleep) {
    if (senderStop.load()) return false;
    if (ring->PrepareToSleep()) sleep();
    return true;
  }

  // The listener's steps after the count: through the gate into the ring, waking the sender
  // when it sleeps.
  template <class Yield, class Wake>
  void Queue(LoggerStatistics& statistics, const ZorLogChannel_t& channel, ZOR::LogType type,
             int64_t time, const char* text, Yield&& yield, Wake&& wake) {
    LogListenerScope scope(producers.gate);
    if (scope &&
        QueueLogMessage(*ring, statistics, producers.counter, channel, type, time, text, yield))
      wake();
  }

 private:
  void FreeRing() {
    delete ring;
    ring = nullptr;
  }
};
