// The host's I/O completion queue: worker threads post completions under a lock and signal
// an eventfd; the scheduler's thread dispatches them to the tasklets waiting on channels.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "PyStacklessHost.h"
#include "Scheduler.h"

struct PyStacklessIoRequest {
  PyObject* channel;  // owned; touched only on the scheduler's thread
  int64_t result;
  PyStacklessIoRequest* next;
};

namespace stackless {
namespace {

// A singly linked FIFO of requests, so that posting never allocates and cannot fail.
struct RequestList {
  PyStacklessIoRequest* head = nullptr;
  PyStacklessIoRequest* tail = nullptr;
  uint32_t count = 0;

  void Append(PyStacklessIoRequest* request) {
    request->next = nullptr;
    if (tail != nullptr) {
      tail->next = request;
    } else {
      head = request;
    }
    tail = request;
    ++count;
  }

  void AppendAll(RequestList& other) {
    if (other.head == nullptr) {
      return;
    }
    if (tail != nullptr) {
      tail->next = other.head;
    } else {
      head = other.head;
    }
    tail = other.tail;
    count += other.count;
    other = RequestList{};
  }
};

class IoCompletionQueue {
 public:
  // noexcept throughout: a failure here must never unwind into a Python frame.
  IoCompletionQueue() noexcept : m_wakeup(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  IoCompletionQueue(const IoCompletionQueue&) = delete;
  IoCompletionQueue& operator=(const IoCompletionQueue&) = delete;

  int WakeupHandle() const noexcept { return m_wakeup; }

  void SetCallback(TioOnTaskletScheduledCallback callback) noexcept { m_callback.store(callback); }

  // Any thread.
  void Post(PyStacklessIoRequest* request) noexcept {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_posted.Append(request);
    }
    if (m_wakeup >= 0) {
      uint64_t one = 1;
      // A full counter is still readable, which is all a wake-up needs.
      [[maybe_unused]] ssize_t written = write(m_wakeup, &one, sizeof one);
    }
    // Told after the wake-up is written, so the dispatch that takes the request also drains
    // its wake-up: none is left behind to wake a later sleep for nothing.
    m_anyPosted.store(true, std::memory_order_release);
    if (TioOnTaskletScheduledCallback callback = m_callback.load()) {
      callback(false);
    }
  }

  uint32_t QueuedCount() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posted.count;
  }

  uint32_t HeldCount() const noexcept { return m_held.count; }

  void ConsumeWakeup() noexcept {
    uint64_t value = 0;
    if (m_wakeup >= 0) {
      [[maybe_unused]] ssize_t got = read(m_wakeup, &value, sizeof value);
    }
  }

  // Scheduler's thread, interpreter lock held.
  int Dispatch() noexcept {
    // Nothing posted since the last dispatch and nothing held: an idle frame's dispatch makes
    // neither a system call nor a lock.
    if (!m_anyPosted.exchange(false, std::memory_order_acq_rel) && m_held.head == nullptr) {
      return 0;
    }
    ConsumeWakeup();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held.AppendAll(m_posted);
    }
    int woken = 0;
    PyStacklessIoRequest* previous = nullptr;
    PyStacklessIoRequest* request = m_held.head;
    while (request != nullptr) {
      PyStacklessIoRequest* next = request->next;
      auto* channel = reinterpret_cast<ChannelObject*>(request->channel);
      bool orphaned = Py_REFCNT(request->channel) == 1;
      if (!orphaned && channel->balance >= 0) {
        previous = request;  // its receiver is not waiting yet
        request = next;
        continue;
      }
      if (!orphaned) {
        PyObject* value = PyLong_FromLongLong(request->result);
        if (value == nullptr) {
          return -1;  // the request stays held for the next dispatch
        }
        ChannelDeliverNoSwitch(channel, value);
        Py_DECREF(value);
        ++woken;
      }
      Remove(previous, request);
      Py_DECREF(request->channel);
      delete request;
      request = next;
    }
    return woken;
  }

 private:
  void Remove(PyStacklessIoRequest* previous, PyStacklessIoRequest* request) noexcept {
    if (previous != nullptr) {
      previous->next = request->next;
    } else {
      m_held.head = request->next;
    }
    if (m_held.tail == request) {
      m_held.tail = previous;
    }
    --m_held.count;
  }

  std::mutex m_mutex;
  RequestList m_posted;  // guarded by m_mutex
  // Set with each post (under m_mutex), cleared by the dispatch that takes the posts.
  std::atomic<bool> m_anyPosted{false};
  RequestList m_held;  // scheduler's thread only
  int m_wakeup;
  std::atomic<TioOnTaskletScheduledCallback> m_callback{nullptr};
};

IoCompletionQueue& Queue() {
  static IoCompletionQueue queue;
  return queue;
}

}  // namespace
}  // namespace stackless

using namespace stackless;

extern "C" {

PyStacklessIoRequest* PyStacklessIoRequestNew(PyObject* channel) {
  if (!CheckSchedulerThread()) {
    return nullptr;
  }
  if (channel == nullptr || !IsChannel(channel)) {
    PyErr_SetString(PyExc_TypeError, "expected a stackless.channel");
    return nullptr;
  }
  auto* request = new (std::nothrow) PyStacklessIoRequest{Py_NewRef(channel), 0, nullptr};
  if (request == nullptr) {
    Py_DECREF(channel);
    PyErr_NoMemory();
  }
  return request;
}

int PyStacklessIoRequestPost(PyStacklessIoRequest* request, int64_t result) {
  if (request == nullptr) {
    return -1;
  }
  request->result = result;
  Queue().Post(request);
  return 0;
}

void PyStacklessIoRequestDiscard(PyStacklessIoRequest* request) {
  if (request != nullptr) {
    Py_DECREF(request->channel);
    delete request;
  }
}

int PyStacklessIoDispatchEvents(const char* /*caller*/) {
  if (!CheckSchedulerThread()) {
    return -1;
  }
  return Queue().Dispatch();
}

int PyStacklessIoGetStatus(PyStacklessIoStatus* status) {
  if (status == nullptr || status->size < sizeof(PyStacklessIoStatus)) {
    return -1;
  }
  IoCompletionQueue& queue = Queue();
  queue.ConsumeWakeup();
  status->queued = queue.QueuedCount();
  status->held = queue.HeldCount();
  return 0;
}

int PyStacklessIoGetWakeupEventHandle(void) {
  return Queue().WakeupHandle();
}

void TioSetOnTaskletScheduledCallback(TioOnTaskletScheduledCallback callback) {
  Queue().SetCallback(callback);
}

int TioWakeupTasklets(void) {
  return PyStacklessIoDispatchEvents("TioWakeupTasklets");
}

}  // extern "C"
