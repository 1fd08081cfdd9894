// The network object `VeNet`, as far as the main loop and the OS object use it: the two
// intervals that pace I/O wake-ups, synchronous packet callbacks run once a frame on the main
// thread, and sending packets to clients through a pluggable transport.
//
// Packets in: whoever receives a packet (the transport, on any thread) hands it to QueuePacket;
// DeliverCPackets, called once a frame by the OS object, runs the callback registered for its
// key on the main thread. A packet whose key has no callback is dropped there.
// Packets out: SendPacketToClient(List) hand the packet to the installed transport; without one
// nothing is sent and the call answers false.
//
// The stand-in accepts packets from every sender: who may send what is the routing layer's
// check, made before it queues a packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "ZorExport.h"

// Where sent packets go. The transport is installed for the life of the process (or until
// replaced); it is called on the thread that sends, and must copy what it keeps.
class IVellNetTransport {
 public:
  // One packet to each of count clients; true when it was handed on for all of them.
  virtual bool SendPacket(const uint64_t* clientIds, int32_t count, int32_t packetKey,
                          const char* payload, int32_t length, int32_t flags) = 0;

 protected:
  ~IVellNetTransport() = default;
};

// A synchronous packet callback: (sender's client id, packet key, payload, its length). The
// payload lives only for the call.
using VellNetCallback = void (*)(uint64_t senderId, int32_t packetKey, const char* payload,
                                 int32_t length);

class ZOR_API VellNet {
 public:
  uint32_t GetMinScheduledIOInterval() const {
    return m_minScheduledIOInterval.load(std::memory_order_relaxed);
  }
  uint32_t GetWatchdogInterval() const {
    return m_watchdogInterval.load(std::memory_order_relaxed);
  }

  // The callback for packets with this key (a later registration for the key replaces it).
  void RegisterCallbackSync(VellNetCallback callback, int32_t packetKey);
  // Runs the queued packets' callbacks in arrival order on the calling (main) thread. Packets
  // queued by those callbacks wait for the next call.
  void DeliverCPackets();
  // A received packet for the next DeliverCPackets (any thread); the payload is copied. False,
  // and nothing queued, for a negative length or a missing payload.
  bool QueuePacket(uint64_t senderId, int32_t packetKey, const char* payload, int32_t length);

  // flags are the transport's; the OS object passes 0.
  bool SendPacketToClient(uint64_t clientId, int32_t packetKey, const char* payload, int32_t length,
                          int32_t flags);
  bool SendPacketToClientList(const uint64_t* clientIds, int32_t count, int32_t packetKey,
                              const char* payload, int32_t length, int32_t flags);

  // The transport sent packets go to (null: none); answers the one it replaces.
  IVellNetTransport* SetTransport(IVellNetTransport* transport);

 private:
  struct QueuedPacket {
    uint64_t senderId;
    int32_t packetKey;
    std::vector<char> payload;
  };

  // Read by the wake-up thread and the host's I/O threads.
  std::atomic<uint32_t> m_minScheduledIOInterval{15};
  std::atomic<uint32_t> m_watchdogInterval{7};

  std::atomic<IVellNetTransport*> m_transport{nullptr};
  // Guards the callbacks and the queue; never held while a callback or the transport runs.
  std::mutex m_mutex;
  std::map<int32_t, VellNetCallback> m_callbacks;
  std::vector<QueuedPacket> m_queue;
};

// Never destroyed: threads read it until the process ends.
ZOR_API extern VellNet* VeNet;
