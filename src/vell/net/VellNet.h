// The network object `VeNet`: the routing layer for the application's packets over the host's
// packet transport. One process plays one role: a server node, a proxy between clients and
// server nodes, or a client. VellNet keeps the tables that map transports, nodes, clients and
// characters onto each other, reads the routing header of every incoming packet, answers
// pings, forwards packets in a proxy and delivers the rest to callbacks registered by key: at
// once on the receiving I/O thread (async), on the main thread once a frame (sync,
// DeliverCPackets) or on the Python thread through a pending call (from Python).
//
// Locks: one reader-writer spin lock over the six routing tables (read side across lookups
// and sends), taken before any transport's buffer lock; the callback table and the session
// table have their own and are taken alone. No callback runs under a table lock.
//
// Test seam: a transport installed with SetTransport takes every send to clients instead of
// the routing tables, and QueuePacket queues a packet as if it had arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ZorExport.h"
#include "ZorLog.h"
#include "ZorRWSpinlock.h"
#include "net/LinkHash.h"
#include "net/VellNetHeader.h"

// Where sent packets go in tests. Called on the thread that sends; must copy what it keeps.
class IVellNetTransport {
 public:
  // One packet to each of count clients; true when it was handed on for all of them.
  virtual bool SendPacket(const uint64_t* clientIds, int32_t count, int32_t packetKey,
                          const char* payload, int32_t length, int32_t flags) = 0;

 protected:
  ~IVellNetTransport() = default;
};

// A packet callback of the sender form: (sender id, packet key, payload, its length), and of
// the info form. The payload lives only for the call.
using VellNetCallback = void (*)(uint64_t senderId, int32_t packetKey, const char* payload,
                                 int32_t length);
using VellNetInfoCallback = void (*)(const PacketInfo* info, const char* payload, int32_t length);
// Session events: (character id, client id, -1 mapped / -2 unmapped).
using VellNetSessionCallback = void (*)(int64_t charId, int64_t clientId, int32_t event);

// The host transport's calls the layer makes; the module installs the real ones, tests their
// own.
struct VellNetHost {
  bool (*sendPacket)(int64_t descriptor, const void* payload, int32_t payloadLength,
                     const void* header, int32_t headerLength);
  int32_t (*getMaxPacketsize)(int32_t payloadLength, int32_t headerLength);
  int32_t (*formatPacket)(void* destination, const void* payload, int32_t payloadLength,
                          const void* header, int32_t headerLength);
  bool (*sendFormattedPacket)(int64_t descriptor, const void* bytes, int32_t length);
  void (*installHook)(bool (*hook)(int64_t descriptor, const void* payload, int32_t payloadLength,
                                   const void* header, int32_t headerLength));
  // The millisecond tick count pings are stamped with.
  uint32_t (*tickCount)();
  // Posts VeNet->DeliverEx() as a Python pending call (retrying while the queue is full).
  void (*postPendingCall)();
  // A sync delivery was queued: the main loop should run soon.
  void (*wakeMainLoop)();
};

class BitPackerManaged;
struct _object;
using PyObject = _object;

class ZOR_API VellNet {
 public:
  enum Mode : int32_t { kModeNone = 0, kModeProxy = 1, kModeServer = 2, kModeClient = 3 };
  enum Kind : int32_t { kSync = 0, kFromPython = 1, kAsync = 2 };

  static constexpr size_t kCoalesceBufferSize = 3000;
  static constexpr int32_t kDeferBelow = 1500;
  static constexpr size_t kInlinePayload = 4096;
  static constexpr int32_t kLatencyThreshold = 75;

  // Address types (read from the host's constants at start-up) and fixed keys.
  static int32_t m_constAddressTypeNode;
  static int32_t m_constAddressTypeClient;
  static int32_t m_constNoneKey;
  static int32_t m_constMinPingFrequency;  // seconds
  static const int32_t m_constPongKey;

  // The body of value code 10 without the code: a vell.MarshalStream's bytes, as its Str method
  // gives them, behind their length code. False with a Python error (not a finished stream).
  static bool PackMarshalStream(PyObject* stream, BitPackerManaged& writer);
  static const int32_t m_constBatchKey;

  struct TransportRepr {
    int64_t descriptor = 0;
    int64_t id = 0;
    char name[128] = {};
    int64_t nodeId = 0;
    std::atomic<int64_t> nextPingDue{0};
    std::atomic<int32_t> latency{0};
    bool isClient = false;
    int64_t clientId = 0;
    int32_t sequence = 0;
    std::mutex bufferLock;
    int32_t fill = 0;
    uint8_t buffer[kCoalesceBufferSize];
  };
  struct ClientMapping {
    TransportRepr* transport = nullptr;
    uint64_t clientId = 0;
  };
  struct DataCallbackRepr {
    int32_t kind = 0;
    VellNetCallback sender = nullptr;
    VellNetInfoCallback info = nullptr;
  };

  VellNet();
  ~VellNet();
  VellNet(const VellNet&) = delete;
  VellNet& operator=(const VellNet&) = delete;

  void SetHost(const VellNetHost& host);
  // The ping clock (seconds); refreshed from the wall clock when deliveries are queued, unless
  // a test has fixed it.
  void SetPingClockForTests(int64_t seconds);

  uint32_t GetMinScheduledIOInterval() const {
    return m_minScheduledIOInterval.load(std::memory_order_relaxed);
  }
  uint32_t GetWatchdogInterval() const {
    return m_watchdogInterval.load(std::memory_order_relaxed);
  }
  void SetMinScheduledIOInterval(uint32_t ms) { m_minScheduledIOInterval.store(ms); }
  void SetWatchdogInterval(uint32_t ms) { m_watchdogInterval.store(ms); }
  int32_t GetAggregateThreadFrequency() const { return m_aggregateFrequency.load(); }
  void SetAggregateThreadFrequency(int32_t ms) { m_aggregateFrequency.store(ms); }

  // ---- mode and identity ----
  // Sets the mode once; installs the receive hook. False (logged) when already set.
  bool SetMode(int32_t mode);
  int32_t GetRoutingMode() const { return m_mode.load(); }
  void SetMyNodeID(int64_t id) { m_myNodeId.store(id); }
  int64_t GetMyNodeID() const { return m_myNodeId.load(); }
  int64_t GetMyClientID() const { return m_myClientId; }

  // ---- callbacks ----
  void RegisterCallbackSync(VellNetCallback callback, int32_t packetKey);
  void RegisterCallbackSync(VellNetInfoCallback callback, int32_t packetKey);
  void RegisterCallbackFromPython(VellNetCallback callback, int32_t packetKey);
  void RegisterCallbackFromPython(VellNetInfoCallback callback, int32_t packetKey);
  void RegisterCallbackAsync(VellNetCallback callback, int32_t packetKey);
  void RegisterCallbackAsync(VellNetInfoCallback callback, int32_t packetKey);
  void UnregisterCallback(int32_t packetKey);
  void RegisterClientSessionCallback(VellNetSessionCallback callback);
  void UnRegisterClientSessionCallback(VellNetSessionCallback callback);

  // ---- receiving ----
  // The host's receive hook (any I/O thread): true when the packet was handled.
  bool OnPostDecompress(int64_t descriptor, const void* payload, int32_t payloadLength,
                        const void* header, int32_t headerLength);
  // Runs the queued sync deliveries (main thread, once a frame) / the from-Python ones (the
  // pending call). Deliveries queued meanwhile wait for the next call.
  void DeliverCPackets();
  void DeliverEx();
  // A packet queued for DeliverCPackets as if it had arrived (tests, local senders); the
  // payload is copied. False, and nothing queued, for a payload it cannot copy.
  bool QueuePacket(uint64_t senderId, int32_t packetKey, const char* payload, int32_t length);

  // ---- tables ----
  bool EnumerateTransport(int64_t descriptor, int64_t id, const char* name, int64_t clientId,
                          int64_t nodeId);
  void PurgeTransport(int64_t id);
  void SetTransportNodeID(int64_t transportId, int64_t nodeId);
  bool AddClient(int64_t clientId, int64_t transportId);
  void MapCharToClient(int64_t charId, int64_t clientId);
  void PurgeClient(int64_t clientId);
  void AddProxyNode(int64_t transportId, int64_t nodeId);
  void DelProxyNode(int64_t nodeId);
  void ClearProxyNodes();

  // ---- lookups ----
  int64_t ClientIDFromCharID(int64_t charId);
  int64_t CharIDFromClientID(int64_t clientId);
  int64_t GetTransportIDFromClientID(int64_t clientId);
  int64_t GetTransportIDFromNodeID(int64_t nodeId);
  int64_t GetNodeIDFromTransportID(int64_t transportId);
  int64_t GetClientIDFromTransportID(int64_t transportId);
  bool IsClient(int64_t transportId);
  int64_t GetProxyNodeIDByClientID(int64_t clientId);
  int64_t PickRandomProxyNodeId(bool lockHeld);
  int32_t GetProxyNodeList(int64_t** list);
  int32_t GetLatencyToFirstHop();
  // visit(transport) for each transport in the transport table's order (diagnostics).
  template <class Visit>
  void VisitTransports(Visit&& visit) {
    Zor::RWSpinlockReadScoped hold(m_tableLock);
    m_transports.visit([&](uint64_t, TransportRepr* t) { visit(*t); });
  }

  // ---- sending ----
  bool SendPacketToNode(int64_t nodeId, int32_t key, const char* data, int32_t length,
                        int32_t flag);
  bool SendPacketToClient(uint64_t clientId, int32_t key, const char* data, int32_t length,
                          int32_t flag);
  bool SendPacketToClientList(const uint64_t* clientIds, int32_t count, int32_t key,
                              const char* data, int32_t length, int32_t flag);
  bool SendPacketToAllClients(int32_t key, const char* data, int32_t length, int32_t flag);
  bool SendPacketToChar(int64_t charId, int32_t key, const char* data, int32_t length,
                        int32_t flag);
  bool SendPacketToCharList(const int64_t* charIds, int32_t count, int32_t key, const char* data,
                            int32_t length, int32_t flag);
  bool SendClientPacket(int32_t key, const char* data, int32_t length, TransportRepr* transport,
                        uint64_t clientId, int32_t flag);
  // The coalescing send every send goes through.
  bool SendPacketEx(TransportRepr* transport, const void* payload, int32_t payloadLength,
                    const void* header, int32_t headerLength, int32_t flag);
  int32_t FlushTransport(TransportRepr* transport);
  int32_t Flush();
  // Flushes the transports serving these clients / characters; the bytes sent.
  int32_t FlushToClientList(const uint64_t* clientIds, int32_t count);
  int32_t FlushToCharList(const int64_t* charIds, int32_t count);

  // ---- pings ----
  uint64_t CheckForPing(TransportRepr* transport);
  void AnswerPing(TransportRepr* transport, uint64_t stamp);

  // The test transport sends to clients go to (null: the routing tables); answers the one it
  // replaces.
  IVellNetTransport* SetTransport(IVellNetTransport* transport);

 private:
  static constexpr size_t kCacheLine = 64;
  struct Job;
  struct Queue {
    Job* head = nullptr;
    Job* tail = nullptr;
    std::atomic<bool> filled{false};  // read without the lock: an empty queue takes none
  };

  // After the table lock is released: the arrival transport is named by its id.
  bool Deliver(const VellNetHeader& header, int64_t arrivalId, const void* payload, int32_t length);
  void Route(VellNetHeader& header, BitPacker& reader, TransportRepr* arrival, const void* payload,
             int32_t length);
  void ReceivePong(TransportRepr* transport, const VellNetHeader& header);
  void Register(int32_t key, int32_t kind, VellNetCallback sender, VellNetInfoCallback info);
  Job* TakeJob();
  // A job holding its own copy of the payload; null when the copy cannot be made.
  Job* MakeJob(const PacketInfo& info, VellNetCallback sender, VellNetInfoCallback infoCallback,
               const void* payload, int32_t length);
  // Frees the jobs' heap copies and keeps the jobs for reuse.
  void ReturnJobs(Job* const* jobs, size_t count);
  void RunQueue(Queue& queue, bool clearPending);
  void Renumber();
  void CallSessionCallbacks(int64_t charId, int64_t clientId, int32_t event);
  void RefreshPingClock();
  int64_t PingClock() const { return m_pingClock.load(std::memory_order_relaxed); }
  uint32_t Tick() const;
  template <class Read>
  auto UnderReadLock(Read read) {
    Zor::RWSpinlockReadScoped hold(m_tableLock);
    return read();
  }
  // Unlocked helpers, under the table lock.
  TransportRepr* TransportById(int64_t id) {
    return m_transports.getItem(static_cast<uint64_t>(id));
  }
  TransportRepr* OnlyProxy(const char* what);

  std::atomic<int64_t> m_pingClock{0};
  bool m_pingClockFixed = false;
  std::atomic<int32_t> m_aggregateFrequency{0};

  Zor::LinkHash<TransportRepr*> m_descriptors;
  Zor::LinkHash<TransportRepr*> m_transports;
  Zor::LinkHash<TransportRepr*> m_nodes;
  Zor::LinkHash<TransportRepr*> m_clients;
  Zor::LinkHash<TransportRepr*> m_proxies;
  Zor::LinkHash<ClientMapping> m_chars;
  // Every receiving thread writes the lock words and the queue for every packet: each sits on
  // a cache line of its own, away from the tables and settings those threads only read.
  alignas(kCacheLine) Zor::RWSpinlock m_tableLock;
  alignas(kCacheLine) Zor::LinkHash<DataCallbackRepr> m_callbacks;
  alignas(kCacheLine) Zor::RWSpinlock m_callbackLock;
  alignas(kCacheLine) Zor::LinkHash<VellNetSessionCallback> m_sessions;
  Zor::RWSpinlock m_sessionLock;

  alignas(kCacheLine) std::atomic<int32_t> m_mode{kModeNone};
  std::atomic<int64_t> m_myNodeId{0};
  int64_t m_myClientId = 0;
  // Read by the wake-up thread and the host's I/O threads.
  std::atomic<uint32_t> m_minScheduledIOInterval{15};
  std::atomic<uint32_t> m_watchdogInterval{7};

  alignas(kCacheLine) std::atomic<bool> m_pendingCall{false};
  std::mutex m_queueLock;  // both queues
  Queue m_fromPython;
  Queue m_sync;
  alignas(kCacheLine) std::mutex m_freeLock;
  std::vector<Job*> m_freeJobs;

  alignas(kCacheLine) VellNetHost m_host{};
  std::atomic<IVellNetTransport*> m_transport{nullptr};
};

// Never destroyed: threads read it until the process ends.
ZOR_API extern VellNet* VeNet;

// The layer's log channel: facility "vell", object "VellNet".
extern ZorLogChannel_t g_vellNetChannel;
