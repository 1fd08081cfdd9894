// The batch sender: events scripts queue for clients, sent a batch at a time from a thread of
// its own under the layer's batch key.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "net/VellNetBatcher.h"

#include <chrono>
#include <span>

#include "net/VellNet.h"
#include "net/VellNetStrings.h"
#include "net/VellNetValues.h"

namespace {

bool ClientIds(PyObject* clients, std::vector<uint64_t>* ids) {
  ids->clear();
  if (PyList_Check(clients)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clients); ++i) {
      const long long id = PyLong_AsLongLong(PyList_GET_ITEM(clients, i));
      if (id == -1 && PyErr_Occurred()) return false;
      ids->push_back(static_cast<uint64_t>(id));
    }
    return true;
  }
  const long long id = PyLong_AsLongLong(clients);
  if (id == -1 && PyErr_Occurred()) return false;
  ids->push_back(static_cast<uint64_t>(id));
  return true;
}

}  // namespace

VellNetBatcher& VellNetBatcher::Instance() {
  static VellNetBatcher* batcher = new VellNetBatcher;  // its thread runs until exit
  return *batcher;
}

bool VellNetBatcher::Add(PyObject* clients, const char* type, Py_ssize_t typeLength,
                         PyObject* payload) {
  if (!PyTuple_Check(payload)) {
    PyErr_SetString(PyExc_RuntimeError, "AddSendEvent third argument must be a tuple");
    return false;
  }
  std::lock_guard lock(m_batchLock);
  Batch& batch = *m_current;
  if (batch.count == batch.records.size()) {
    const size_t grown = batch.records.empty() ? 4 : 2 * batch.records.size();
    while (batch.records.size() < grown) batch.records.push_back(std::make_unique<BatchRecord>());
  }
  BatchRecord& record = *batch.records[batch.count];
  if (!ClientIds(clients, &record.recipients)) return false;
  record.writer.Reset(false);
  std::span<const uint8_t> bytes;
  if (!VellNetValues::SharedStrings().Pack(type, static_cast<size_t>(typeLength), record.writer) ||
      !VellNetValues::Serialize(payload, record.writer) || !record.writer.Finish(&bytes)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "batch record did not write");
    record.writer.Reset(true);  // a failed writer is invalid until it starts afresh
    return false;
  }
  m_bytesBatched.fetch_add(bytes.size(), std::memory_order_relaxed);
  ++batch.count;
  return true;
}

void VellNetBatcher::Send(Batch& batch) {
  for (size_t i = 0; i < batch.count; ++i) {
    BatchRecord& record = *batch.records[i];
    std::span<const uint8_t> bytes;
    if (!record.writer.Finish(&bytes) || bytes.empty()) continue;
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    if (record.recipients.empty())
      VeNet->SendPacketToAllClients(VellNet::m_constBatchKey, data, length, 0);
    else
      VeNet->SendPacketToClientList(record.recipients.data(),
                                    static_cast<int32_t>(record.recipients.size()),
                                    VellNet::m_constBatchKey, data, length, 0);
  }
  batch.count = 0;
}

// Every pass sends what was queued: a signal sends it at once, and without one it leaves when
// the wait runs out, so no event waits longer than the wait period.
void VellNetBatcher::Run() {
  for (;;) {
    {
      std::lock_guard lock(m_batchLock);
      std::swap(m_current, m_sending);
    }
    Send(*m_sending);
    VeNet->Flush();
    const int32_t frequency = VeNet->GetAggregateThreadFrequency();
    std::unique_lock lock(m_eventMutex);
    m_event.wait_for(lock, std::chrono::milliseconds(frequency ? frequency : 500),
                     [&] { return m_signalled || m_stop; });
    if (m_stop) return;
    m_signalled = false;
  }
}

void VellNetBatcher::Start() {
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void VellNetBatcher::Stop() {
  {
    std::lock_guard lock(m_eventMutex);
    m_stop = true;
  }
  m_event.notify_one();
  if (m_thread.joinable()) m_thread.join();
}
