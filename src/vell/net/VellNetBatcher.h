// The batch sender behind vell.net's AddSendEvent and TransmitBatch: two batches, swapped for
// ever after; scripts fill the current one while the batch thread sends the other, at once on
// a signal, else when the aggregation period runs out.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/BitPacker.h"

class VellNetBatcher {
 public:
  // The process's one batcher; never destroyed.
  static VellNetBatcher& Instance();

  // Fills the next record of the current batch; false with a Python error.
  bool Add(PyObject* clients, const char* type, Py_ssize_t typeLength, PyObject* payload);
  void Signal() {
    {
      std::lock_guard lock(m_eventMutex);
      m_signalled = true;
    }
    m_event.notify_one();
  }
  void Start();
  void Stop();
  // Bytes of the records batched since the layer started.
  uint64_t BytesBatched() const { return m_bytesBatched.load(); }
  void ClearBytesBatched() { m_bytesBatched.store(0); }

 private:
  struct BatchRecord {
    BitPackerManaged writer;
    std::vector<uint64_t> recipients;  // none: every client
  };
  struct Batch {
    std::vector<std::unique_ptr<BatchRecord>> records;
    size_t count = 0;
  };
  VellNetBatcher() = default;
  void Run();
  void Send(Batch& batch);

  std::atomic<uint64_t> m_bytesBatched{0};
  std::mutex m_batchLock;
  Batch m_batches[2];
  Batch* m_current = &m_batches[0];
  Batch* m_sending = &m_batches[1];

  std::mutex m_eventMutex;
  std::condition_variable m_event;
  bool m_signalled = false;
  bool m_stop = false;
  std::thread m_thread;
};
