// Time dilation: the master's load rule, sync bases, receiver steering, the three messages
// and the script methods.
#include "os/VellTimeDilation.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <span>

#include "IVellPyOS.h"
#include "PyCpp.h"
#include "net/BitPacker.h"
#include "net/VellNet.h"
#include "net/VellNetKey.h"
#include "os/VellClockArithmetic.h"
#include "os/VellOS.h"

namespace {

// A base is announced this far (2 s) ahead of the wall-clock time it applies at.
constexpr int64_t kSyncBaseLead = 20'000'000;

bool LaterWallBase(const VellSyncBase& a, const VellSyncBase& b) {
  return a.wallBase > b.wallBase;
}

void ReceiveSimClockPacket(uint64_t senderId, int32_t packetKey, const char* payload,
                           int32_t length) {
  VellOSInstance().ReceiveSimClockMessage(senderId, packetKey, payload, length);
}

void SendSimClock(const std::vector<uint64_t>& clients, int32_t key,
                  const VellSimClockPayload& payload) {
  uint8_t buffer[kVellSimClockBufferSize];
  const int32_t length = VellPackSimClock(payload, buffer);
  VeNet->SendPacketToClientList(clients.data(), static_cast<int32_t>(clients.size()), key,
                                reinterpret_cast<const char*>(buffer), length, 0);
}

}  // namespace

const VellSimClockKeys& VellSimClockMessageKeys() {
  static const VellSimClockKeys s_keys = {VellNetKeyFromName("SimClock::SycInit"),
                                          VellNetKeyFromName("SimClock::SycUpdate"),
                                          VellNetKeyFromName("SimClock::SycDetach")};
  return s_keys;
}

// Computed at static initialisation, before any packet can arrive.
[[maybe_unused]] static const VellSimClockKeys& s_keysAtStart = VellSimClockMessageKeys();

int32_t VellPackSimClock(const VellSimClockPayload& payload,
                         uint8_t (&buffer)[kVellSimClockBufferSize]) {
  BitPackerManaged writer(buffer, sizeof buffer);
  writer.WriteVarInt64(payload.simTime);
  writer.WriteRaw64(std::bit_cast<uint64_t>(payload.dilation));
  writer.WriteVarInt64(payload.wallclockTime);
  std::span<const uint8_t> bytes;
  // At most 2 × 68 + 64 bits: the buffer always holds it.
  if (!writer.Finish(&bytes)) return 0;
  return static_cast<int32_t>(bytes.size());
}

bool VellUnpackSimClock(const char* bytes, int32_t length, VellSimClockPayload* payload) {
  if (!bytes || length <= 0) return false;
  BitPacker reader(bytes, static_cast<size_t>(length));
  VellSimClockPayload read{};
  uint64_t dilationBits = 0;
  if (!reader.ReadVarInt64(&read.simTime) || !reader.ReadRaw64(&dilationBits) ||
      !reader.ReadVarInt64(&read.wallclockTime) || !reader.IsValid())
    return false;
  read.dilation = std::bit_cast<double>(dilationBits);
  *payload = read;
  return true;
}

void VellOS::AdvanceSimTime(int64_t smoothedDelta) {
  if (m_dilation.simFollowsWall) {
    simTime = wallclockTime;
    return;
  }
  ApplySyncBases();
  if (m_dilation.master) {
    simTime = VellSaturatingAdd(
        VellScaledTime(VellSaturatingSub(wallclockTime, m_dilation.wallBase), simDilation),
        m_dilation.simBase);
    return;
  }
  if (m_dilation.masterId != 0) SteerSimDilation(smoothedDelta);
  simTime = VellSaturatingAdd(simTime, VellScaledTime(smoothedDelta, simDilation));
}

void VellOS::ApplySyncBases() {
  std::vector<VellSyncBase>& queue = m_dilation.syncBases;
  while (!queue.empty() && queue.front().wallBase < wallclockTime) {
    std::pop_heap(queue.begin(), queue.end(), LaterWallBase);
    const VellSyncBase base = queue.back();
    queue.pop_back();
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO New sync base - %f, %" PRId64,
                        base.dilation, wallclockTime);
    m_dilation.simBase = base.simBase;
    m_dilation.wallBase = base.wallBase;
    simDilation = base.dilation;
    desiredSimDilation = base.dilation;
  }
}

void VellOS::SteerSimDilation(int64_t smoothedDelta) {
  const int64_t target = VellSaturatingAdd(
      VellScaledTime(VellSaturatingSub(wallclockTime, m_dilation.wallBase), desiredSimDilation),
      m_dilation.simBase);
  const int64_t projected = VellSaturatingAdd(simTime, VellScaledTime(smoothedDelta, simDilation));
  // A lag or lead is worked off at a quarter of real time per second.
  const int64_t correction = VellSaturatingSub(projected, target) / 4;
  double dilation = desiredSimDilation - static_cast<double>(correction) / 1e7;
  if (!(dilation > 0.0))
    dilation = 0.0;
  else if (dilation > 2.0 * desiredSimDilation)
    dilation = 2.0 * desiredSimDilation;
  simDilation = dilation;
}

void VellOS::QueueSyncBase(const VellSyncBase& base) {
  m_dilation.syncBases.push_back(base);
  std::push_heap(m_dilation.syncBases.begin(), m_dilation.syncBases.end(), LaterWallBase);
}

void VellOS::TickSimDilationMaster() {
  // Loaded: tasklets were still runnable after the last time-bounded run.
  int32_t before = 0, after = 0;
  float lastRunTime = 0.0f, maximumRunTime = 0.0f;
  if (m_dilation.master && PyOS)
    PyOS->GetLoadFigures(&before, &after, &lastRunTime, &maximumRunTime);
  TickSimDilationMaster(after > 0);
}

void VellOS::TickSimDilationMaster(bool loaded) {
  if (!m_dilation.receiverRegistered) {
    m_dilation.receiverRegistered = true;
    const VellSimClockKeys& keys = VellSimClockMessageKeys();
    for (int32_t key : {keys.init, keys.update, keys.detach})
      VeNet->RegisterCallbackSync(&ReceiveSimClockPacket, key);
  }
  if (!m_dilation.master) return;
  (loaded ? m_dilation.loadMark : m_dilation.idleMark) = wallclockTime;
  if (!m_dilation.syncBases.empty()) return;  // a change is pending

  const double d = simDilation;
  double next;
  if (d < minSimDilation) {
    next = minSimDilation;
  } else if (d > maxSimDilation) {
    next = maxSimDilation;
  } else if (m_dilation.loadMark > m_dilation.idleMark) {
    if (!(d > minSimDilation && wallclockTime - m_dilation.idleMark > dilationOverloadThreshold))
      return;
    next = std::max(d * dilationOverloadAdjustment, minSimDilation);
  } else {
    if (!(d < maxSimDilation && wallclockTime - m_dilation.loadMark > dilationUnderloadThreshold))
      return;
    next = std::min(d * dilationUnderloadAdjustment, maxSimDilation);
  }

  const VellSyncBase base = {VellSaturatingAdd(simTime, VellScaledTime(kSyncBaseLead, d)),
                             VellSaturatingAdd(wallclockTime, kSyncBaseLead), next};
  QueueSyncBase(base);
  if (!m_dilation.clients.empty()) {
    std::vector<uint64_t> clients;
    for (const auto& [id, count] : m_dilation.clients) clients.push_back(id);
    SendSimClock(clients, VellSimClockMessageKeys().update,
                 {base.simBase, base.dilation, base.wallBase});
  }
  ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Event send - %f", next);
  m_dilation.loadMark = wallclockTime;
  m_dilation.idleMark = wallclockTime;
}

void VellOS::ReceiveSimClockMessage(uint64_t senderId, int32_t packetKey, const char* payload,
                                    int32_t length) {
  const VellSimClockKeys& keys = VellSimClockMessageKeys();
  VellSimClockPayload message{};
  if (packetKey != keys.detach) {
    // Checked before anything changes: an unreadable message or a dilation that could not
    // drive a clock is dropped whole.
    if (!VellUnpackSimClock(payload, length, &message)) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                          "ZUNO Event dropped: unreadable payload from %" PRIu64, senderId);
      return;
    }
    if (!std::isfinite(message.dilation) || message.dilation < 0.0) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                          "ZUNO Event dropped: bad dilation %f from %" PRIu64, message.dilation,
                          senderId);
      return;
    }
  }
  m_dilation.simFollowsWall = false;
  const auto asSigned = [](uint64_t id) { return static_cast<int64_t>(id); };

  if (packetKey == keys.init) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Init recv from %" PRIu64,
                        senderId);
    const int64_t oldSimTime = simTime;
    const int64_t newSimTime = message.simTime;
    if (PyOS) {
      // Full 64-bit times: a 32-bit unsigned long would cut them.
      PyCpp::Ref times =
          PyCpp::Ref::Steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(oldSimTime),
                                          static_cast<unsigned long long>(newSimTime)));
      if (times)
        PyOS->DispatchEvent("DoSimClockRebase", times.get());
      else
        PyErr_Clear();
    }
    // A copy: a listener may remove itself.
    const std::vector<IVellSimClockRebaseListener*> listeners = m_dilation.rebaseListeners;
    for (IVellSimClockRebaseListener* listener : listeners)
      listener->OnSimClockRebase(oldSimTime, newSimTime);
    if (PyOS) PyOS->ShiftSimClock(oldSimTime, newSimTime);
    m_dilation.masterId = senderId;
    simTime = newSimTime;
    m_dilation.simBase = newSimTime;
    m_dilation.wallBase = message.wallclockTime;
    simDilation = message.dilation;
    desiredSimDilation = message.dilation;
  } else if (packetKey == keys.update) {
    if (senderId != m_dilation.masterId) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                          "ZUNO Event tossed because of master - %" PRId64 " %" PRId64,
                          asSigned(senderId), asSigned(m_dilation.masterId));
    } else if (message.wallclockTime < m_dilation.wallBase) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                          "ZUNO Event tossed because of time - %" PRId64 " %" PRId64,
                          message.wallclockTime, m_dilation.wallBase);
    } else {
      QueueSyncBase({message.simTime, message.wallclockTime, message.dilation});
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Event recv - %f %" PRId64,
                          message.dilation, message.wallclockTime);
    }
  } else if (senderId == m_dilation.masterId) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Detach recv from %" PRIu64,
                        senderId);
    m_dilation.masterId = 0;
    m_dilation.syncBases.clear();
    simDilation = 1.0;
    desiredSimDilation = 1.0;
  } else {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                        "ZUNO Detach tossed because of master - %" PRId64 " %" PRId64,
                        asSigned(senderId), asSigned(m_dilation.masterId));
  }
}

void VellOS::EnableSimDilation(int64_t offset) {
  m_dilation.simFollowsWall = false;
  if (m_dilation.master) return;
  simTime = VellSaturatingAdd(simTime, offset);
  m_dilation.simBase = VellSaturatingAdd(m_dilation.simBase, offset);
  m_dilation.master = true;
}

void VellOS::RegisterClientIDForSimTimeUpdates(uint64_t clientId) {
  auto [entry, added] = m_dilation.clients.try_emplace(clientId, 0);
  ++entry->second;
  if (added)
    SendSimClock({clientId}, VellSimClockMessageKeys().init, {simTime, simDilation, wallclockTime});
}

bool VellOS::UnregisterClientIDForSimTimeUpdates(uint64_t clientId) {
  const auto entry = m_dilation.clients.find(clientId);
  if (entry == m_dilation.clients.end()) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0,
                        "UnregisterClientID - ID not found: %" PRIu64, clientId);
    return false;
  }
  if (--entry->second > 0) return true;
  m_dilation.clients.erase(entry);
  const char detach = 0;
  VeNet->SendPacketToClient(clientId, VellSimClockMessageKeys().detach, &detach, 1, 0);
  return true;
}

void VellOS::AddSimClockRebaseListener(IVellSimClockRebaseListener* listener) {
  std::vector<IVellSimClockRebaseListener*>& listeners = m_dilation.rebaseListeners;
  if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
    listeners.push_back(listener);
}

void VellOS::RemoveSimClockRebaseListener(IVellSimClockRebaseListener* listener) {
  std::vector<IVellSimClockRebaseListener*>& listeners = m_dilation.rebaseListeners;
  const auto found = std::find(listeners.begin(), listeners.end(), listener);
  if (found != listeners.end()) listeners.erase(found);
}

// Script methods.

const char* const kVellEnableSimDilationDoc =
    "Call this to make this node responsible for running its own simulation clock.  What is "
    "done cannot be undone.\n:param offset: sim clock offset\n:type offset: long\n:rtype: None";
const char* const kVellRegisterClientIDDoc =
    "Given a single clientID, this function will register them for updates of our sim clock, "
    "assuming we are the master of it.\n:param clientID: client ID\n:type clientID: "
    "long\n:rtype: None";
const char* const kVellUnregisterClientIDDoc =
    "Given a single clientID, this function will unregister them for updates of our sim "
    "clock.\n:param clientID: client ID\n:type clientID: long\n:rtype: None";

namespace {

// The one argument, a Python int, as a client id; false with a Python error.
bool ClientIdArgument(PyObject* args, uint64_t* clientId) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O!", &PyLong_Type, &value)) return false;
  const unsigned long long id = PyLong_AsUnsignedLongLong(value);
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *clientId = id;
  return true;
}

}  // namespace

PyObject* VellPyEnableSimDilation(PyObject*, PyObject* args) {
  long long offset = 0;
  if (!PyArg_ParseTuple(args, "|L", &offset)) return nullptr;
  VellOSInstance().EnableSimDilation(offset);
  Py_RETURN_NONE;
}

PyObject* VellPyRegisterClientIDForSimTimeUpdates(PyObject*, PyObject* args) {
  uint64_t clientId;
  if (!ClientIdArgument(args, &clientId)) return nullptr;
  VellOSInstance().RegisterClientIDForSimTimeUpdates(clientId);
  Py_RETURN_NONE;
}

PyObject* VellPyUnregisterClientIDForSimTimeUpdates(PyObject*, PyObject* args) {
  uint64_t clientId;
  if (!ClientIdArgument(args, &clientId)) return nullptr;
  if (!VellOSInstance().UnregisterClientIDForSimTimeUpdates(clientId)) {
    PyCpp::Ref key = PyCpp::Ref::Steal(PyLong_FromUnsignedLongLong(clientId));
    if (key) PyErr_SetObject(PyExc_KeyError, key.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}
