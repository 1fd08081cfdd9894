// Time dilation: the master's load rule, sync bases, receiver steering, the three messages'
// handling and the script methods.
#include "os/VellTimeDilation.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "IVellFrameNet.h"
#include "IVellPyOS.h"
#include "PyCpp.h"
#include "os/VellClockArithmetic.h"
#include "os/VellOS.h"

namespace {

// A base is announced this far (2 s) ahead of the wall-clock time it applies at.
constexpr int64_t kSyncBaseLead = 20'000'000;

// Used as the "less" of the standard heap functions, this keeps the base with the earliest
// wall-clock time in front, the one ApplySyncBases tests.
bool LaterWallBase(const VellSyncBase& a, const VellSyncBase& b) {
  return a.wallBase > b.wallBase;
}

void ReceiveSimClockPacket(uint64_t senderId, int32_t packetKey, const char* payload,
                           int32_t length) {
  VellOSInstance().TimeDilation().Receive(senderId, packetKey, payload, length);
}

}  // namespace

// Equal bases make the simulation clock start level with the wall clock, and equal marks mean that
// neither load nor idleness has built up any time yet.
void VellTimeDilation::Start(int64_t now) {
  m_state.wallBase = m_state.simBase = now;
  m_state.loadMark = m_state.idleMark = now;
}

void VellTimeDilation::AdvanceSimTime(int64_t smoothedDelta) {
  if (m_state.simFollowsWall) {
    m_clock.simTime = m_clock.wallclockTime;
    return;
  }
  // Due bases go first, so the time computed below already uses the new base and dilation.
  ApplySyncBases();
  if (m_state.master) {
    // The master computes its time from the base on every frame instead of adding up deltas, so
    // rounding does not accumulate and the smoothed delta plays no part.
    m_clock.simTime =
        VellSaturatingAdd(VellScaledTime(VellSaturatingSub(m_clock.wallclockTime, m_state.wallBase),
                                         m_clock.simDilation),
                          m_state.simBase);
    return;
  }
  // Without a master there is nothing to steer towards, and the clock simply advances by the delta
  // at its current dilation.
  if (m_state.masterId != 0) SteerSimDilation(smoothedDelta);
  m_clock.simTime =
      VellSaturatingAdd(m_clock.simTime, VellScaledTime(smoothedDelta, m_clock.simDilation));
}

void VellTimeDilation::ApplySyncBases() {
  std::vector<VellSyncBase>& queue = m_state.syncBases;
  // Several bases may fall due in one frame. They are applied in order of wall-clock time, so the
  // latest due one stays in force. A base due exactly now waits for a later time.
  while (!queue.empty() && queue.front().wallBase < m_clock.wallclockTime) {
    std::pop_heap(queue.begin(), queue.end(), LaterWallBase);
    const VellSyncBase base = queue.back();
    queue.pop_back();
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO New sync base - %f, %" PRId64,
                        base.dilation, m_clock.wallclockTime);
    m_state.simBase = base.simBase;
    m_state.wallBase = base.wallBase;
    m_clock.simDilation = base.dilation;
    m_clock.desiredSimDilation = base.dilation;
  }
}

void VellTimeDilation::SteerSimDilation(int64_t smoothedDelta) {
  // Where the master's clock should be now, going by the last applied base and its dilation.
  const int64_t target =
      VellSaturatingAdd(VellScaledTime(VellSaturatingSub(m_clock.wallclockTime, m_state.wallBase),
                                       m_clock.desiredSimDilation),
                        m_state.simBase);
  const int64_t projected =
      VellSaturatingAdd(m_clock.simTime, VellScaledTime(smoothedDelta, m_clock.simDilation));
  // A lag or lead is worked off at a quarter of real time per second.
  const int64_t correction = VellSaturatingSub(projected, target) / 4;
  // Times are in 100 ns, so 1e7 is one second. A clock 0.4 s ahead has a correction of 1,000,000,
  // which lowers a desired dilation of 1.0 to 0.9.
  double dilation = m_clock.desiredSimDilation - static_cast<double>(correction) / 1e7;
  // The result is kept between zero and twice the desired dilation, so the clock never runs
  // backwards. At a desired 1.0, a lead of 8 s gives -1.0, held at 0, and a lag of 8 s gives 3.0,
  // held at 2.0. The negated test also turns a NaN into 0.
  if (!(dilation > 0.0))
    dilation = 0.0;
  else if (dilation > 2.0 * m_clock.desiredSimDilation)
    dilation = 2.0 * m_clock.desiredSimDilation;
  m_clock.simDilation = dilation;
}

void VellTimeDilation::QueueSyncBase(const VellSyncBase& base) {
  m_state.syncBases.push_back(base);
  std::push_heap(m_state.syncBases.begin(), m_state.syncBases.end(), LaterWallBase);
}

void VellTimeDilation::TickMaster(bool loaded, const VellDilationSettings& settings) {
  if (!m_state.receiverRegistered) {
    // The receivers are registered on the first call, before the master test, because nodes that
    // are not master need the messages too.
    m_state.receiverRegistered = true;
    const VellSimClockKeys& keys = VellSimClockMessageKeys();
    for (int32_t key : {keys.init, keys.update, keys.detach})
      VeFrameNet->RegisterReceiverSync(&ReceiveSimClockPacket, key);
  }
  // From here on only the master decides. Each frame moves just one mark, so the distance to the
  // other is how long the present state has lasted without a break. A single idle frame restarts
  // the overload wait.
  if (!m_state.master) return;
  (loaded ? m_state.loadMark : m_state.idleMark) = m_clock.wallclockTime;
  // At most one change is under way: the next is computed from the current dilation, which the
  // pending base is about to replace.
  if (!m_state.syncBases.empty()) return;  // a change is pending

  const double d = m_clock.simDilation;
  double next;
  // A dilation outside the limits, for example after the settings changed, goes straight to the
  // nearer limit without waiting for a threshold.
  if (d < settings.minSimDilation) {
    next = settings.minSimDilation;
  } else if (d > settings.maxSimDilation) {
    next = settings.maxSimDilation;
  } else if (m_state.loadMark > m_state.idleMark) {
    // At the lower limit there is nothing left to reduce, and returning here avoids announcing a
    // base that changes nothing.
    if (!(d > settings.minSimDilation &&
          m_clock.wallclockTime - m_state.idleMark > settings.dilationOverloadThreshold))
      return;
    // For example, 0.5 with an adjustment of 0.9 gives 0.45, which a minimum of 0.48 raises to
    // 0.48.
    next = std::max(d * settings.dilationOverloadAdjustment, settings.minSimDilation);
  } else {
    if (!(d < settings.maxSimDilation &&
          m_clock.wallclockTime - m_state.loadMark > settings.dilationUnderloadThreshold))
      return;
    next = std::min(d * settings.dilationUnderloadAdjustment, settings.maxSimDilation);
  }

  // The simulation time is projected at the old dilation d, so old and new clocks meet at the
  // changeover. At d = 0.5 the 20,000,000 of wall-clock lead become 10,000,000 of simulation time.
  const VellSyncBase base = {VellSaturatingAdd(m_clock.simTime, VellScaledTime(kSyncBaseLead, d)),
                             VellSaturatingAdd(m_clock.wallclockTime, kSyncBaseLead), next};
  QueueSyncBase(base);
  if (!m_state.clients.empty()) {
    std::vector<uint64_t> clients;
    for (const auto& [id, count] : m_state.clients) clients.push_back(id);
    // The message takes its values as simulation time, dilation, wall clock, while VellSyncBase
    // puts the dilation last. Keep the two orders apart.
    VeFrameNet->SendSimClock(clients.data(), static_cast<int32_t>(clients.size()),
                             VellSimClockMessageKeys().update,
                             {base.simBase, base.dilation, base.wallBase});
  }
  ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Event send - %f", next);
  // Both marks restart together, so the next change needs a full threshold of its own, counted
  // from this announcement.
  m_state.loadMark = m_clock.wallclockTime;
  m_state.idleMark = m_clock.wallclockTime;
}

void VellTimeDilation::Receive(uint64_t senderId, int32_t packetKey, const char* payload,
                               int32_t length) {
  const VellSimClockKeys& keys = VellSimClockMessageKeys();
  VellSimClockPayload message{};
  // A detach carries nothing that is used here, so its payload is not unpacked and the checks are
  // skipped.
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
  m_state.simFollowsWall = false;
  const auto asSigned = [](uint64_t id) { return static_cast<int64_t>(id); };

  if (packetKey == keys.init) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Init recv from %" PRIu64,
                        senderId);
    const int64_t oldSimTime = m_clock.simTime;
    const int64_t newSimTime = message.simTime;
    // The script event, the listeners and the shift all run before the clock is changed, so a
    // callback that reads the clock still sees the old time and gets the new one as an argument.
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
    const std::vector<IVellSimClockRebaseListener*> listeners = m_state.rebaseListeners;
    for (IVellSimClockRebaseListener* listener : listeners)
      listener->OnSimClockRebase(oldSimTime, newSimTime);
    if (PyOS) PyOS->ShiftSimClock(oldSimTime, newSimTime);
    m_state.masterId = senderId;
    m_clock.simTime = newSimTime;
    // The message's two times become the base pair that steering measures from, so they must be
    // taken from the same message.
    m_state.simBase = newSimTime;
    m_state.wallBase = message.wallclockTime;
    m_clock.simDilation = message.dilation;
    m_clock.desiredSimDilation = message.dilation;
  } else if (packetKey == keys.update) {
    if (senderId != m_state.masterId) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                          "ZUNO Event tossed because of master - %" PRId64 " %" PRId64,
                          asSigned(senderId), asSigned(m_state.masterId));
    } else if (message.wallclockTime < m_state.wallBase) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                          "ZUNO Event tossed because of time - %" PRId64 " %" PRId64,
                          message.wallclockTime, m_state.wallBase);
    } else {
      // Not applied at once: the base waits in the queue until the local wall clock has passed its
      // time, as it does on the master.
      QueueSyncBase({message.simTime, message.wallclockTime, message.dilation});
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Event recv - %f %" PRId64,
                          message.dilation, message.wallclockTime);
    }
  } else if (senderId == m_state.masterId) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0, "ZUNO Detach recv from %" PRIu64,
                        senderId);
    // The simulation time is left where it is. With no master and no queued bases, it runs on from
    // there at normal speed.
    m_state.masterId = 0;
    m_state.syncBases.clear();
    m_clock.simDilation = 1.0;
    m_clock.desiredSimDilation = 1.0;
  } else {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_WARN, 0,
                        "ZUNO Detach tossed because of master - %" PRId64 " %" PRId64,
                        asSigned(senderId), asSigned(m_state.masterId));
  }
}

void VellTimeDilation::EnableSimDilation(int64_t offset) {
  m_state.simFollowsWall = false;
  // A second call must not add its offset again.
  if (m_state.master) return;
  // Clock and base move by the same amount, so the master's formula continues from the shifted
  // time. With both bases at 1,000, a wall clock of 5,000, dilation 1.0 and an offset of 200, both
  // give 5,200.
  m_clock.simTime = VellSaturatingAdd(m_clock.simTime, offset);
  m_state.simBase = VellSaturatingAdd(m_state.simBase, offset);
  m_state.master = true;
}

void VellTimeDilation::RegisterClientID(uint64_t clientId) {
  auto [entry, added] = m_state.clients.try_emplace(clientId, 0);
  // Registrations are counted per client: only the first sends the init message, and only the
  // matching last unregistration sends the detach.
  ++entry->second;
  if (added)
    VeFrameNet->SendSimClock(&clientId, 1, VellSimClockMessageKeys().init,
                             {m_clock.simTime, m_clock.simDilation, m_clock.wallclockTime});
}

bool VellTimeDilation::UnregisterClientID(uint64_t clientId) {
  const auto entry = m_state.clients.find(clientId);
  if (entry == m_state.clients.end()) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0,
                        "UnregisterClientID - ID not found: %" PRIu64, clientId);
    return false;
  }
  if (--entry->second > 0) return true;
  m_state.clients.erase(entry);
  VeFrameNet->SendSimClockDetach(clientId);
  return true;
}

void VellTimeDilation::AddRebaseListener(IVellSimClockRebaseListener* listener) {
  std::vector<IVellSimClockRebaseListener*>& listeners = m_state.rebaseListeners;
  if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
    listeners.push_back(listener);
}

void VellTimeDilation::RemoveRebaseListener(IVellSimClockRebaseListener* listener) {
  std::vector<IVellSimClockRebaseListener*>& listeners = m_state.rebaseListeners;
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
  // The conversion returns this value on failure, but it is also the valid id 2^64 - 1, so only a
  // pending Python error tells them apart. A negative int fails here with an OverflowError.
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *clientId = id;
  return true;
}

}  // namespace

PyObject* VellPyEnableSimDilation(PyObject*, PyObject* args) {
  long long offset = 0;
  if (!PyArg_ParseTuple(args, "|L", &offset)) return nullptr;
  VellOSInstance().TimeDilation().EnableSimDilation(offset);
  Py_RETURN_NONE;
}

PyObject* VellPyRegisterClientIDForSimTimeUpdates(PyObject*, PyObject* args) {
  uint64_t clientId;
  if (!ClientIdArgument(args, &clientId)) return nullptr;
  VellOSInstance().TimeDilation().RegisterClientID(clientId);
  Py_RETURN_NONE;
}

PyObject* VellPyUnregisterClientIDForSimTimeUpdates(PyObject*, PyObject* args) {
  uint64_t clientId;
  if (!ClientIdArgument(args, &clientId)) return nullptr;
  if (!VellOSInstance().TimeDilation().UnregisterClientID(clientId)) {
    // If the key object cannot be created, its own error is already set, so null is returned with
    // a Python exception pending in either case.
    PyCpp::Ref key = PyCpp::Ref::Steal(PyLong_FromUnsignedLongLong(clientId));
    if (key) PyErr_SetObject(PyExc_KeyError, key.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}
