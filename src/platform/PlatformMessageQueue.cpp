// The message queue: a locked deque for ordinary messages and a lock-free slot for the quit
// message (a signal handler can post it); an eventfd tells waiters that something is queued.
#include "PlatformMessageQueue.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "PlatformWait.h"

namespace {

struct MessageQueue {
  std::mutex mutex;
  std::deque<PlatformMessage> messages;
  // Messages posted before the quit stay ahead of it: the quit is taken once they are gone.
  std::atomic<bool> quitPending{false};
  std::atomic<int32_t> quitCode{0};
  PlatformEvent ready;
};

// Never destroyed: other threads and signal handlers may post until the process ends.
MessageQueue& Queue() {
  static MessageQueue* queue = new MessageQueue;
  return *queue;
}

}  // namespace

bool PlatformPostMessage(const PlatformMessage& message) {
  if (message.id == PlatformMessageId::Quit) {
    PlatformPostQuitMessage(static_cast<int32_t>(message.wParam));
    return true;
  }
  MessageQueue& queue = Queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.messages.push_back(message);
  }
  queue.ready.Signal();
  return true;
}

void PlatformPostQuitMessage(int32_t exitCode) {
  MessageQueue& queue = Queue();
  queue.quitCode.store(exitCode, std::memory_order_relaxed);
  queue.quitPending.store(true, std::memory_order_release);
  queue.ready.Signal();
}

bool PlatformPeekMessage(PlatformMessage& out) {
  MessageQueue& queue = Queue();
  std::lock_guard lock(queue.mutex);
  if (!queue.messages.empty()) {
    out = queue.messages.front();
    queue.messages.pop_front();
    return true;
  }
  if (queue.quitPending.exchange(false, std::memory_order_acquire)) {
    out = {PlatformMessageId::Quit, queue.quitCode.load(std::memory_order_relaxed), 0};
    return true;
  }
  queue.ready.Reset();
  // A post between the emptiness check and the reset signals again after it.
  if (queue.quitPending.load(std::memory_order_acquire)) queue.ready.Signal();
  return false;
}

bool PlatformQuitPending() {
  return Queue().quitPending.load(std::memory_order_acquire);
}

int PlatformMessageQueueHandle() {
  return Queue().ready.Handle();
}
