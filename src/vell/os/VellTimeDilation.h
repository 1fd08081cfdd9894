// Time dilation: a cluster's shared simulation clock, slowed by its master under load and
// steered on every receiver toward the master's. The state the OS object keeps, the three
// messages' keys and payloads, and the script methods that drive it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <vector>

#include "IVellOS.h"
#include "ZorExport.h"

// Packet keys of "SimClock::SycInit", "SimClock::SycUpdate" and "SimClock::SycDetach".
struct VellSimClockKeys {
  int32_t init;
  int32_t update;
  int32_t detach;
};
ZOR_API const VellSimClockKeys& VellSimClockMessageKeys();

// What an init or update message carries.
struct VellSimClockPayload {
  int64_t simTime;
  double dilation;
  int64_t wallclockTime;
};

// The bit-packed layout: the simulation time as a signed 64-bit variable-length code, the
// dilation's 64 IEEE bits, the wall-clock time as a signed code, zero bits to the byte end.
inline constexpr int32_t kVellSimClockBufferSize = 128;
// The payload's length in bytes.
ZOR_API int32_t VellPackSimClock(const VellSimClockPayload& payload,
                                 uint8_t (&buffer)[kVellSimClockBufferSize]);
// False when the bytes do not hold the three fields.
ZOR_API bool VellUnpackSimClock(const char* bytes, int32_t length, VellSimClockPayload* payload);

// A sync base: from wallBase on, the simulation time runs at `dilation` from simBase.
struct VellSyncBase {
  int64_t simBase;
  int64_t wallBase;
  double dilation;
};

// The dilation state besides the script-visible settings and the VeInfo fields.
struct VellTimeDilationState {
  bool simFollowsWall = true;
  bool master = false;
  bool receiverRegistered = false;
  uint64_t masterId = 0;  // 0: none
  int64_t wallBase = 0;
  int64_t simBase = 0;
  // A binary heap, earliest wall base first.
  std::vector<VellSyncBase> syncBases;
  int64_t loadMark = 0;
  int64_t idleMark = 0;
  std::map<uint64_t, int32_t> clients;  // registration counts
  std::vector<IVellSimClockRebaseListener*> rebaseListeners;
};

// The master's settings: script fields of the OS object.
struct VellDilationSettings {
  double minSimDilation;
  double maxSimDilation;
  int64_t dilationOverloadThreshold;
  int64_t dilationUnderloadThreshold;
  double dilationOverloadAdjustment;
  double dilationUnderloadAdjustment;
};

// Drives the simulation time and the dilations of a clock record. Main thread only.
class ZOR_API VellTimeDilation {
 public:
  explicit VellTimeDilation(VeInfo& clock) : m_clock(clock) {}
  VellTimeDilation(const VellTimeDilation&) = delete;
  VellTimeDilation& operator=(const VellTimeDilation&) = delete;

  // Bases and load marks start at `now`.
  void Start(int64_t now);
  const VellTimeDilationState& State() const { return m_state; }
  bool IsMaster() const { return m_state.master; }

  // The frame's simulation time from its wall-clock time and smoothed delta.
  void AdvanceSimTime(int64_t smoothedDelta);
  // The master's tick, once a frame, with the frame's load.
  void TickMaster(bool loaded, const VellDilationSettings& settings);
  // A received time-dilation message (main thread, from the network object's delivery).
  void Receive(uint64_t senderId, int32_t packetKey, const char* payload, int32_t length);

  void EnableSimDilation(int64_t offset);
  void RegisterClientID(uint64_t clientId);
  // False, with the error logged, for an id that is not registered.
  bool UnregisterClientID(uint64_t clientId);
  void AddRebaseListener(IVellSimClockRebaseListener* listener);
  void RemoveRebaseListener(IVellSimClockRebaseListener* listener);

 private:
  void ApplySyncBases();
  void SteerSimDilation(int64_t smoothedDelta);
  void QueueSyncBase(const VellSyncBase& base);

  VeInfo& m_clock;
  VellTimeDilationState m_state;
};

// The script methods of `vell.os`.
PyObject* VellPyEnableSimDilation(PyObject* self, PyObject* args);
PyObject* VellPyRegisterClientIDForSimTimeUpdates(PyObject* self, PyObject* args);
PyObject* VellPyUnregisterClientIDForSimTimeUpdates(PyObject* self, PyObject* args);
extern const char* const kVellEnableSimDilationDoc;
extern const char* const kVellRegisterClientIDDoc;
extern const char* const kVellUnregisterClientIDDoc;
