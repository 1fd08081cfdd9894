// Time dilation: a cluster's shared simulation clock, slowed by its master under load and
// steered on every receiver toward the master's. The state the OS object keeps and the script
// methods that drive it; the three messages are coded on the network side (IVellFrameNet.h).
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <vector>

#include "IVellFrameNet.h"
#include "IVellOS.h"
#include "ZorExport.h"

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
