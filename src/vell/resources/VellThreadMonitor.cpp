// The thread monitor and its scoped setter.
#include "resources/VellThreadMonitor.h"

#include <utility>
#include <vector>

#include "PyCpp.h"
#include "ZorThread.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"

// Keeps one status number per thread and lists them for scripts. A thread finds its slot under the
// mutex once, then updates it through a thread-local pointer with no lock. ThreadStatusScope
// builds on the exchange in SetStatus: it puts in a new status and restores the old one when it
// ends, so scopes nest.
IVellThreadMonitor* VeThreadMonitor = nullptr;

namespace {

// Starts at 1 so that an empty SlotCache, with serial 0, matches no monitor. Comparing serials
// rather than addresses keeps a new monitor at a reused address from being taken for the old one.
std::atomic<uint64_t> s_nextSerial{1};

// The calling thread's slot in the monitor it last reported to.
struct SlotCache {
  uint64_t serial = 0;
  std::atomic<int32_t>* slot = nullptr;
};
thread_local SlotCache t_slot;

Ve::FunctionSignature GetStatusSignature() {
  Ve::FunctionSignature s;
  s.rtype = "list[(int, Any)]";
  s.count = 0;
  return s;
}

}  // namespace

VELL_DEFINE_CLASS(VellThreadMonitor, "vell", "VellThreadMonitor", "Thread monitor") {
  c.Interface<IVellThreadMonitor>();
  static const Ve::FunctionSignature s_signature = GetStatusSignature();
  c.Method("GetStatus", &VellThreadMonitor::PyGetStatus,
           "Returns the status of all known threads as a list of tuples containing\nthread ID "
           "and status.\n\nThe status value is one of:\n 0 - idle\n 1 - working\n 2 - loading "
           "from disk\n 3 - downloading from CDN\n",
           &s_signature);
}

namespace {
using VellThreadMonitorObject = RootRefLockWR<VellThreadMonitor>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellThreadMonitorObject, 0));
}  // namespace

VellThreadMonitor::VellThreadMonitor() : m_serial(s_nextSerial.fetch_add(1)) {}

std::atomic<int32_t>& VellThreadMonitor::SlotOfCurrentThread() {
  SlotCache& cache = t_slot;
  if (cache.serial == m_serial) [[likely]]
    return *cache.slot;
  ZorMutexScoped lock(m_mapMutex);
  // The address is used after the lock is gone, so table entries must neither move nor be erased
  // while their monitor is in use.
  std::atomic<int32_t>& slot = m_statusTable[ZorGetCurrentThreadId()];
  cache = {m_serial, &slot};
  return slot;
}

int32_t VellThreadMonitor::SetStatus(int32_t status) {
  // Relaxed order is enough because the status guards no other data.
  return SlotOfCurrentThread().exchange(status, std::memory_order_relaxed);
}

int32_t VellThreadMonitor::GetCurrentStatus() {
  return SlotOfCurrentThread().load(std::memory_order_relaxed);
}

PyObject* VellThreadMonitor::PyGetStatus(PyObject* self, PyObject* args) {
  auto* monitor = VellSelf<VellThreadMonitor>(self);
  if (!monitor || !VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  std::vector<std::pair<uint32_t, int32_t>> entries;
  {
    // Only the copying happens under the mutex. The Python objects are built afterwards, so a
    // thread reporting for the first time does not wait for them.
    ZorMutexScoped lock(monitor->m_mapMutex);
    entries.reserve(monitor->m_statusTable.size());
    for (const auto& [id, status] : monitor->m_statusTable)
      entries.emplace_back(id, status.load(std::memory_order_relaxed));
  }
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* item = Py_BuildValue("(Ii)", entries[i].first, entries[i].second);
    if (!item) return nullptr;
    // The list takes over the item's reference. If a later item fails, releasing the list frees
    // those already set.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

VellThreadMonitor& VellThreadMonitorSingleton() {
  static RootNoLockWR<VellThreadMonitor> s_monitor;
  return s_monitor;
}

namespace {
// Before start-up sets VeThreadMonitor, reports go to the singleton, which is the same object
// start-up installs.
IVellThreadMonitor* ReportingMonitor() {
  return VeThreadMonitor ? VeThreadMonitor : &VellThreadMonitorSingleton();
}
}  // namespace

// The monitor is remembered so that the old status returns to where it came from. `m_monitor` must
// be declared before `m_previous`, whose initialiser uses it.
ThreadStatusScope::ThreadStatusScope(int32_t status)
    : m_monitor(ReportingMonitor()), m_previous(m_monitor->SetStatus(status)) {}

// Must run on the thread that made the scope, since SetStatus writes the calling thread's slot.
ThreadStatusScope::~ThreadStatusScope() {
  m_monitor->SetStatus(m_previous);
}

int32_t VellGetThreadStatus() {
  IVellThreadMonitor* monitor = ReportingMonitor();
  // Reads by exchange: idle goes in, the old status comes out and is put back at once.
  const int32_t status = monitor->SetStatus(VELL_THREAD_IDLE);
  monitor->SetStatus(status);
  return status;
}
