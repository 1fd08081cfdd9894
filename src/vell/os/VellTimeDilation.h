// Time dilation: a cluster's shared simulation clock, slowed by its master under load and
// steered on every receiver toward the master's. The state the OS object keeps, the three
// messages' keys and payloads, and the script methods that drive it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <vector>

#include "ZorExport.h"

class IVellSimClockRebaseListener;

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

// The OS object's dilation state besides the script-visible settings and the VeInfo fields.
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

// The script methods of `vell.os`.
PyObject* VellPyEnableSimDilation(PyObject* self, PyObject* args);
PyObject* VellPyRegisterClientIDForSimTimeUpdates(PyObject* self, PyObject* args);
PyObject* VellPyUnregisterClientIDForSimTimeUpdates(PyObject* self, PyObject* args);
extern const char* const kVellEnableSimDilationDoc;
extern const char* const kVellRegisterClientIDDoc;
extern const char* const kVellUnregisterClientIDDoc;
