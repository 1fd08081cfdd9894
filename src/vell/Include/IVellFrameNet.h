// What the OS object's frame asks of the network object `VeNet`: delivering the packets that
// arrived, the wake-up intervals, and the time-dilation messages "SimClock::SycInit",
// "SimClock::SycUpdate" and "SimClock::SycDetach". The network side implements it, so the
// OS folder includes nothing of net.
#pragma once

#include <cstdint>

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

// A packet handler run on the main thread by DeliverCPackets.
using VellFrameNetReceiver = void (*)(uint64_t senderId, int32_t packetKey, const char* payload,
                                      int32_t length);

class IVellFrameNet {
 public:
  // Runs the handlers of the packets queued since the last call (main thread).
  virtual void DeliverCPackets() = 0;
  // Milliseconds: the least time between two I/O wake-ups of the main loop, and the wake-up
  // thread's sleep between checks.
  virtual uint32_t GetMinScheduledIOInterval() const = 0;
  virtual uint32_t GetWatchdogInterval() const = 0;
  // Runs `receiver` from DeliverCPackets for each packet with `packetKey`.
  virtual void RegisterReceiverSync(VellFrameNetReceiver receiver, int32_t packetKey) = 0;
  // An init or update message to each of `clients`.
  virtual void SendSimClock(const uint64_t* clients, int32_t count, int32_t packetKey,
                            const VellSimClockPayload& payload) = 0;
  // The detach message (one zero byte) to one client.
  virtual void SendSimClockDetach(uint64_t clientId) = 0;

 protected:
  ~IVellFrameNet() = default;
};

// Lives from load to exit, as `VeNet` does.
ZOR_API extern IVellFrameNet* VeFrameNet;
