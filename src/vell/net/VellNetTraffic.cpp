// The routing layer's traffic: receiving and routing, pings, the send operations and the
// coalescing send.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZorLog.h"
#include "net/BitPacker.h"
#include "net/VellNet.h"
#include "net/VellNetKey.h"

namespace {

// Moves packets between transports: OnPostDecompress parses an arriving header, settles pings,
// then either hands the packet to Route for another hop or to Deliver for local callbacks. The
// send operations look up a transport, build a header and pass both to SendPacketEx, which either
// sends at once or collects frames in the transport's buffer until a later send or a flush.
// Lookups and use of the transports found are guarded by m_tableLock, and each buffer by its own
// bufferLock, taken second. Pings ride on ordinary headers, and the latency they yield is written
// into later ones.
constexpr auto kErr = ZOR::LOGTYPE_ERR;

// The time-dilation messages of the OS object, which clients take only from their proxy.
bool IsDilationKey(int32_t key) {
  // Static, so the names are turned into keys once, on the first call.
  static const int32_t keys[] = {VellNetKeyFromName("SimClock::SycInit"),
                                 VellNetKeyFromName("SimClock::SycUpdate"),
                                 VellNetKeyFromName("SimClock::SycDetach")};
  for (int32_t k : keys)
    if (k == key) return true;
  return false;
}

// Keys only this layer and the OS object's time dilation send, never a client.
bool IsLayerKey(int32_t key) {
  return key == VellNet::m_constBatchKey || IsDilationKey(key);
}

}  // namespace

// ---- receiving ------------------------------------------------------------------------------

bool VellNet::OnPostDecompress(int64_t descriptor, const void* payload, int32_t payloadLength,
                               const void* header, int32_t headerLength) {
  // False means the frame was not taken here; true means it was consumed, which includes frames
  // that were denied.
  if (!header || headerLength <= 2) return false;
  VellNetHeader h;
  uint64_t headerBits = 0;
  if (!h.Read(header, static_cast<size_t>(headerLength), &headerBits)) return false;
  if (h.key == m_constNoneKey) return false;
  // Route and AnswerPing use transport pointers without locking the tables themselves, so this
  // read lock must cover both calls.
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  TransportRepr* arrival = m_descriptors.getItem(static_cast<uint64_t>(descriptor));
  if (!arrival) return false;
  // Pongs must be taken out before the ping test below: their stamp is an echo of this side's own
  // ping, and answering it would send a pong for a pong.
  if (h.key == m_constPongKey) {
    ReceivePong(arrival, h);
    return true;
  }
  if (h.pingStamp != 0) {
    AnswerPing(arrival, h.pingStamp);
    h.pingStamp = 0;  // forwarded copies carry none
  }
  const int32_t mode = m_mode.load();
  if (mode == kModeProxy) {
    // Batched events and time-dilation messages are this layer's own: clients never send them.
    if (arrival->isClient && IsLayerKey(h.key)) {
      hold.release();
      ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                          "client[%lld] sent a packet under the layer's own key[0x%08X], denied",
                          static_cast<long long>(arrival->clientId), static_cast<uint32_t>(h.key));
      return true;
    }
    // The source is set from the link the frame came in on, so whatever sender the header claimed
    // is not passed on.
    h.sourceId = arrival->isClient ? arrival->clientId : arrival->nodeId;
    if (h.destinationId != m_myNodeId.load()) {
      // The fork targets follow the fields.
      BitPacker forks(header, static_cast<size_t>(headerLength));
      // Steps over the header fields in reads of at most 64 bits, leaving the reader at the first
      // fork target. With 150 header bits the reads are 64, 64 and 22.
      for (uint64_t left = headerBits; left > 0;) {
        uint64_t skipped;
        const uint32_t n = left < 64 ? static_cast<uint32_t>(left) : 64;
        forks.ReadBits(&skipped, n);
        left -= n;
      }
      Route(h, forks, arrival, payload, payloadLength);
      return true;
    }
  }
  if (IsDilationKey(h.key)) {
    bool fromProxy = false;
    // The lambda returns false at the matching proxy to end the walk; a further call would
    // overwrite fromProxy.
    m_proxies.visit([&](uint64_t, TransportRepr* p) { return !(fromProxy = p == arrival); });
    if (!fromProxy) {
      const auto transportId = static_cast<long long>(arrival->id);
      hold.release();
      ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                          "time dilation message from transport[%lld], which is not a proxy, "
                          "denied",
                          transportId);
      return true;
    }
  }
  // The values needed after the lock is dropped are copied first; arrival is not touched from the
  // release on.
  const int64_t arrivalId = arrival->id;
  // The sender was rewritten in the parsed copy only: the frame itself still names the sender
  // the client wrote, so a client's frame no callback takes never reaches the host.
  const bool fromClient = mode == kModeProxy && arrival->isClient;
  const int64_t clientId = arrival->clientId;
  hold.release();
  // Runs without the table lock, so a callback that sends or flushes does not take it a second
  // time on the same thread.
  if (Deliver(h, arrivalId, payload, payloadLength)) return true;
  if (!fromClient) return false;
  ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                      "client[%lld] sent a packet under key[0x%08X] that no callback takes, denied",
                      static_cast<long long>(clientId), static_cast<uint32_t>(h.key));
  return true;
}

void VellNet::Route(VellNetHeader& h, BitPacker& reader, TransportRepr* arrival,
                    const void* payload, int32_t length) {
  // A fork list makes one incoming frame into many outgoing ones, so it is accepted only from
  // links that are not clients.
  if (arrival->isClient && h.forkCount != 0) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                        "client[%lld] transport tried to send a forking packet, denied",
                        static_cast<long long>(arrival->clientId));
    return;
  }
  auto forward = [&](TransportRepr* to, VellNetHeader& out, bool isFork) {
    // Latency adds up hop by hop: a header that arrives with 20 and leaves over a link measured at
    // 15 goes out with 35. The header is repacked for this, while the payload is passed on as it
    // came.
    out.latency += static_cast<uint32_t>(to->latency.load());
    uint8_t buffer[VellNetHeader::kBufferSize];
    const size_t size = out.Pack(nullptr, buffer, sizeof buffer);
    if (size && SendPacketEx(to, payload, length, buffer, static_cast<int32_t>(size),
                             out.immediate ? 1 : 0))
      return;
    const auto key = static_cast<uint32_t>(h.key);
    const auto destination = static_cast<long long>(h.destinationId);
    if (isFork)
      ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                          "SendPacket failed for key[0x%08X] client[%lld]", key, destination);
    else
      ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                          "SendPacket failed for key[0x%08X] client[%lld] despite having a target",
                          key, destination);
  };
  if (h.addressType == m_constAddressTypeNode) {
    // Makes forward pass flag 1, so packets between nodes do not wait in the coalescing buffer. A
    // destination that is not in m_nodes is dropped without a log line.
    h.immediate = true;
    if (TransportRepr* to = m_nodes.getItem(static_cast<uint64_t>(h.destinationId)))
      forward(to, h, false);
    return;
  }
  if (h.addressType != m_constAddressTypeClient) return;
  if (h.forkCount == 0) {
    TransportRepr* to = m_clients.getItem(static_cast<uint64_t>(h.destinationId));
    if (!to) {
      ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_INFO, 0,
                          "Recieved a packet (type: 0x%08X) for client [%lld] but I don't have a "
                          "transport for that client. Packet will be dropped.",
                          static_cast<uint32_t>(h.key), static_cast<long long>(h.destinationId));
      return;
    }
    forward(to, h, false);
    return;
  }
  const uint32_t forks = h.forkCount;
  // Cleared before the copies are made, so each one goes out as a plain packet for one client,
  // with no target list for Pack to append.
  h.forkCount = 0;
  for (uint32_t i = 0; i < forks; ++i) {
    uint64_t target = 0;
    // The targets are packed one after another, so once one cannot be read the rest cannot be
    // found either. Copies already forwarded stay sent.
    if (!reader.ReadVarUInt64(&target)) {
      ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                          "failed to unpack fork[%d/%d] type[0x%08X] target[%lld]",
                          static_cast<int32_t>(i), static_cast<int32_t>(forks),
                          static_cast<uint32_t>(h.key), static_cast<long long>(h.destinationId));
      return;
    }
    TransportRepr* to = m_clients.getItem(target);
    if (!to) {
      ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_INFO, 0,
                          "Could not locate forked transport for target [%lld] for message "
                          "type[0x%08X]. Client might have disconnected before the source found "
                          "out about it.",
                          static_cast<long long>(target), static_cast<uint32_t>(h.key));
      // An unknown target costs only its own copy; the remaining targets are still served.
      continue;
    }
    VellNetHeader copy = h;  // each copy carries its own transport's latency
    forward(to, copy, true);
  }
}

// ---- pings ----------------------------------------------------------------------------------

uint64_t VellNet::CheckForPing(TransportRepr* t) {
  // Returns 0 when no ping is due, otherwise a stamp for the outgoing header, and books the next
  // ping m_constMinPingFrequency later. A due time of 0 means "ping at the next chance" and is
  // what marks the stamp with kFirstPingBit.
  const int64_t due = t->nextPingDue.load(std::memory_order_relaxed);
  if (due >= PingClock()) return 0;
  uint64_t stamp = Tick();
  if (due == 0) stamp |= VellNetHeader::kFirstPingBit;
  t->nextPingDue.store(PingClock() + m_constMinPingFrequency, std::memory_order_relaxed);
  return stamp;
}

void VellNet::AnswerPing(TransportRepr* t, uint64_t stamp) {
  VellNetHeader pong;
  pong.key = m_constPongKey;
  // In a pong the latency field holds no latency but this side's own ping stamp, or 0 if none is
  // due. ReceivePong answers a non-zero one, so a single exchange can measure the link from both
  // ends; a 0 here ends it.
  pong.latency = static_cast<uint32_t>(CheckForPing(t));
  pong.immediate = true;
  // The peer subtracts this value from its own tick, so the marker bit is taken off again.
  pong.pingStamp = stamp & ~VellNetHeader::kFirstPingBit;
  uint8_t buffer[VellNetHeader::kBufferSize];
  const size_t size = pong.Pack(nullptr, buffer, sizeof buffer);
  // Goes straight to the host rather than through SendPacketEx, because time spent in the
  // coalescing buffer would count as round trip.
  if (size && m_host.sendPacket)
    m_host.sendPacket(t->descriptor, buffer, 4, buffer, static_cast<int32_t>(size));
  // The peer has just started measuring, so this side's ping becomes due as well. This has to
  // follow CheckForPing above, which may have pushed the due time forward.
  if (stamp & VellNetHeader::kFirstPingBit) t->nextPingDue.store(0, std::memory_order_relaxed);
}

void VellNet::ReceivePong(TransportRepr* t, const VellNetHeader& h) {
  // Differences of the 32-bit tick wrap correctly.
  const int32_t roundTrip = static_cast<int32_t>(Tick() - static_cast<uint32_t>(h.pingStamp));
  // Half the round trip stands for one direction, which assumes that both take equally long.
  const int32_t sample = roundTrip / 2;
  const int32_t latency = t->latency.load(std::memory_order_relaxed);
  // A latency of 0 means nothing has been measured yet, so the first sample is taken whole instead
  // of being averaged with 0.
  if (latency == 0) {
    t->latency.store(sample, std::memory_order_relaxed);
  } else {
    const int32_t diff = sample - latency;
    // Moves a third of the way to the sample, so one outlier shifts the value only partly: from
    // 30, a sample of 60 gives 40. The division truncates, so a difference of 1 or 2 changes
    // nothing.
    t->latency.store(latency + diff / 3, std::memory_order_relaxed);
    if (diff > kLatencyThreshold || diff < -kLatencyThreshold) {
      ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_INFO, 0,
                          "Latency change treshold triggered. Old latency[%d] new[%d] diff[%d] "
                          "re-scheduling a check",
                          latency, sample, diff);
      // A jump beyond the threshold in either direction makes the next ping due at once, so that
      // the new level is confirmed without waiting out the interval.
      t->nextPingDue.store(0, std::memory_order_relaxed);
    }
  }
  if (h.latency != 0) AnswerPing(t, h.latency);
}

// ---- coalescing -----------------------------------------------------------------------------

bool VellNet::SendPacketEx(TransportRepr* t, const void* payload, int32_t payloadLength,
                           const void* header, int32_t headerLength, int32_t flag) {
  if (!m_host.sendPacket) return false;
  // A frequency of 0 switches coalescing off, and each packet goes directly to the host.
  if (m_aggregateFrequency.load(std::memory_order_relaxed) == 0)
    return m_host.sendPacket(t->descriptor, payload, payloadLength, header, headerLength);
  // An upper bound for the formatted frame. The space checks below use it before formatPacket
  // writes, and fill then grows by the size really written.
  const int32_t m = m_host.getMaxPacketsize(payloadLength, headerLength);
  if (m < 0) return false;  // no frame carries it
  // Held across formatting, sending and the reset of fill, so that frames from two threads neither
  // overlap in the buffer nor overtake each other.
  std::lock_guard lock(t->bufferLock);
  // A packet that may wait is only stored here. True then means queued, and it leaves with a later
  // send or a flush.
  if (flag == 0 && t->fill + m < kDeferBelow) {
    t->fill +=
        m_host.formatPacket(t->buffer + t->fill, payload, payloadLength, header, headerLength);
    return true;
  }
  // An urgent packet, or one that takes the buffer past the deferral limit, is appended and the
  // whole buffer sent, so frames queued earlier still go first.
  if (t->fill + m < static_cast<int32_t>(kCoalesceBufferSize)) {
    t->fill +=
        m_host.formatPacket(t->buffer + t->fill, payload, payloadLength, header, headerLength);
    const bool sent = m_host.sendFormattedPacket(t->descriptor, t->buffer, t->fill);
    t->fill = 0;
    return sent;
  }
  // The frame might not fit behind what is waiting, so the buffer goes out first to keep the order
  // and the packet follows on its own. It is tried even if the flush failed, but both must succeed
  // for a true result.
  const bool flushed = m_host.sendFormattedPacket(t->descriptor, t->buffer, t->fill);
  t->fill = 0;
  const bool sent = m_host.sendPacket(t->descriptor, payload, payloadLength, header, headerLength);
  return flushed && sent;
}

// Returns the bytes sent, or 0 if there were none or the send failed; the buffer is emptied in
// either case. The caller holds m_tableLock, which keeps the transport in place.
int32_t VellNet::FlushTransport(TransportRepr* t) {
  std::lock_guard lock(t->bufferLock);
  if (t->fill == 0) return 0;
  const int32_t fill = t->fill;
  const bool sent = m_host.sendFormattedPacket(t->descriptor, t->buffer, fill);
  t->fill = 0;
  return sent ? fill : 0;
}

int32_t VellNet::Flush() {
  int32_t total = 0;
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  m_descriptors.visit([&](uint64_t, TransportRepr* t) {
    std::lock_guard lock(t->bufferLock);
    if (t->fill == 0) return;
    // Counts the bytes handed to the host without looking at the result of its send, unlike
    // FlushTransport.
    total += t->fill;
    m_host.sendFormattedPacket(t->descriptor, t->buffer, t->fill);
    t->fill = 0;
  });
  return total;
}

int32_t VellNet::FlushToClientList(const uint64_t* clientIds, int32_t count) {
  if (!clientIds || count <= 0) return 0;
  int32_t total = 0;
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  // Clients that share a proxy share its buffer, so the first id flushes it and the next normally
  // adds 0. Ids without a transport are passed over.
  for (int32_t i = 0; i < count; ++i)
    if (TransportRepr* t = m_clients.getItem(clientIds[i])) total += FlushTransport(t);
  return total;
}

int32_t VellNet::FlushToCharList(const int64_t* charIds, int32_t count) {
  if (!charIds || count <= 0) return 0;
  int32_t total = 0;
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  for (int32_t i = 0; i < count; ++i)
    if (const ClientMapping* m = m_chars.get(static_cast<uint64_t>(charIds[i])))
      total += FlushTransport(m->transport);
  return total;
}

// ---- sending --------------------------------------------------------------------------------

bool VellNet::SendPacketToNode(int64_t nodeId, int32_t key, const char* data, int32_t length,
                               int32_t flag) {
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  TransportRepr* t = nullptr;
  // A client reaches nodes through its proxy, so the packet goes there with nodeId as its
  // destination and is routed on by the proxy.
  if (m_mode.load() == kModeClient) {
    t = OnlyProxy("Node send");
  } else if (nodeId == m_myNodeId.load()) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0, "cannot send packet to myself[%lld]",
                        static_cast<long long>(nodeId));
  } else if (!(t = m_nodes.getItem(static_cast<uint64_t>(nodeId)))) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0, "NodeID[%lld] NOT found in node list",
                        static_cast<long long>(nodeId));
  }
  if (!t) return false;
  VellNetHeader h;
  h.addressType = m_constAddressTypeNode;
  h.destinationId = nodeId;
  h.key = key;
  h.latency = static_cast<uint32_t>(t->latency.load());
  h.pingStamp = CheckForPing(t);
  uint8_t buffer[VellNetHeader::kBufferSize];
  const size_t size = h.Pack(nullptr, buffer, sizeof buffer);
  // A packet that carries a ping is sent at once whatever the flag says, since waiting in the
  // buffer would be measured as latency.
  return size &&
         SendPacketEx(t, data, length, buffer, static_cast<int32_t>(size), h.pingStamp ? 1 : flag);
}

// Takes no lock of its own but uses t throughout, so callers must hold m_tableLock.
bool VellNet::SendClientPacket(int32_t key, const char* data, int32_t length, TransportRepr* t,
                               uint64_t clientId, int32_t flag) {
  VellNetHeader h;
  h.addressType = m_constAddressTypeClient;
  h.destinationId = static_cast<int64_t>(clientId);
  h.key = key;
  h.latency = static_cast<uint32_t>(t->latency.load());
  h.pingStamp = CheckForPing(t);
  h.immediate = h.pingStamp != 0 || flag == 1;
  uint8_t buffer[VellNetHeader::kBufferSize];
  const size_t size = h.Pack(nullptr, buffer, sizeof buffer);
  // The packet leaves this process at once in either case. The caller's flag only sets the
  // immediate field, by which a proxy decides in Route whether it may hold the packet back.
  return size && SendPacketEx(t, data, length, buffer, static_cast<int32_t>(size), 1);
}

bool VellNet::SendPacketToClient(uint64_t clientId, int32_t key, const char* data, int32_t length,
                                 int32_t flag) {
  // An installed IVellNetTransport takes the packet before the mode and the tables are looked at,
  // so the arguments are checked here; null data is accepted only with length 0.
  if (IVellNetTransport* fake = m_transport.load(std::memory_order_acquire))
    return length >= 0 && (length == 0 || data) &&
           fake->SendPacket(&clientId, 1, key, data, length, flag);
  if (m_mode.load() == kModeClient) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0, "VellNet mode [%d] trying to sendPacketToClient",
                        m_mode.load());
    return false;
  }
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  TransportRepr* t = m_clients.getItem(clientId);
  return t && SendClientPacket(key, data, length, t, clientId, flag);
}

bool VellNet::SendPacketToClientList(const uint64_t* clientIds, int32_t count, int32_t key,
                                     const char* data, int32_t length, int32_t flag) {
  if (IVellNetTransport* fake = m_transport.load(std::memory_order_acquire))
    return count > 0 && clientIds && length >= 0 && (length == 0 || data) &&
           fake->SendPacket(clientIds, count, key, data, length, flag);
  if (m_mode.load() == kModeClient) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0, "char list send attempt in mode[%d]",
                        m_mode.load());
    return false;
  }
  if (!clientIds || count <= 0) {
    // Pointers print as 16 upper-case hex digits, as the logs have always shown them.
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                        "bad input len SendPacketToClientList [%016" PRIXPTR "][%d]",
                        reinterpret_cast<uintptr_t>(clientIds), count);
    return false;
  }
  if (count == 1) return SendPacketToClient(clientIds[0], key, data, length, 0);
  struct Group {
    TransportRepr* transport = nullptr;
    std::vector<uint64_t> ids;
  };
  bool allSent = true;
  int32_t next = 0;
  // Groups the ids by transport and sends each transport one packet with a fork list. One round
  // covers the whole list unless a group reaches kMaxForks; the lock is taken anew and the groups
  // rebuilt for each round.
  while (next < count) {
    Zor::RWSpinlockReadScoped hold(m_tableLock);
    std::vector<Group> groups(m_transports.count());
    bool full = false;
    for (; next < count && !full; ++next) {
      TransportRepr* t = m_clients.getItem(clientIds[next]);
      if (!t) continue;
      // Indexing by sequence needs the sequence of every transport to stay below
      // m_transports.count().
      Group& g = groups[static_cast<size_t>(t->sequence)];
      g.transport = t;
      g.ids.push_back(clientIds[next]);
      if (g.ids.size() == VellNetHeader::kMaxForks) {
        ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_WARN, 0,
                            "large multicast list actually reached [%d] for a single proxy", count);
        // Ends the round so that all groups are sent before more ids are taken. The loop still
        // advances next: if index 9 fills a group, the next round starts at 10 and no id is sent
        // twice or lost.
        full = true;
      }
    }
    for (Group& g : groups) {
      if (g.ids.empty()) continue;
      VellNetHeader h;
      h.addressType = m_constAddressTypeClient;
      h.key = key;
      // The targets follow the header as a list, which Pack appends from g.ids; destinationId
      // keeps its default.
      h.forkCount = static_cast<uint32_t>(g.ids.size());
      h.latency = static_cast<uint32_t>(g.transport->latency.load());
      h.immediate = flag == 1;
      h.pingStamp = CheckForPing(g.transport);
      std::vector<uint8_t> buffer(VellNetHeader::kForkBufferSize);
      const size_t size = h.Pack(g.ids.data(), buffer.data(), buffer.size());
      if (!size ||
          !SendPacketEx(g.transport, data, length, buffer.data(), static_cast<int32_t>(size), 1))
        allSent = false;
    }
  }
  return allSent;
}

bool VellNet::SendPacketToAllClients(int32_t key, const char* data, int32_t length, int32_t flag) {
  if (m_mode.load() == kModeClient) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0, "send to all char list send attempt in mode[%d]",
                        m_mode.load());
    return false;
  }
  std::vector<uint64_t> ids;
  {
    // The ids are copied out and the lock dropped, because SendPacketToClientList takes it itself.
    // A client that leaves in between is skipped there as unknown.
    Zor::RWSpinlockReadScoped hold(m_tableLock);
    // The client table's keys: the transport's own client id is 0 on a server's proxy links.
    m_clients.visit([&](uint64_t clientId, TransportRepr*) { ids.push_back(clientId); });
  }
  if (ids.empty()) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0,
                        "bad input len SendPacketToAllClients [%016" PRIXPTR "][%d]",
                        reinterpret_cast<uintptr_t>(ids.data()), 0);
    return false;
  }
  return SendPacketToClientList(ids.data(), static_cast<int32_t>(ids.size()), key, data, length,
                                flag);
}

bool VellNet::SendPacketToChar(int64_t charId, int32_t key, const char* data, int32_t length,
                               int32_t flag) {
  if (m_mode.load() != kModeServer) {
    ZOR::LogFuncChannel(g_vellNetChannel, kErr, 0, "VellNet mode [%d] trying to sendPacketToClient",
                        m_mode.load());
    return false;
  }
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  const ClientMapping* m = m_chars.get(static_cast<uint64_t>(charId));
  return m && SendClientPacket(key, data, length, m->transport, m->clientId, flag);
}

bool VellNet::SendPacketToCharList(const int64_t* charIds, int32_t count, int32_t key,
                                   const char* data, int32_t length, int32_t flag) {
  if (!charIds || count <= 0) return false;
  std::vector<uint64_t> clients;
  for (int32_t i = 0; i < count; ++i) {
    // Locked per character and released before the list is sent. Characters without a mapping are
    // left out; if none has one, the null list passed below makes the send return false.
    Zor::RWSpinlockReadScoped hold(m_tableLock);
    if (const ClientMapping* m = m_chars.get(static_cast<uint64_t>(charIds[i])))
      clients.push_back(m->clientId);
  }
  return SendPacketToClientList(clients.empty() ? nullptr : clients.data(),
                                static_cast<int32_t>(clients.size()), key, data, length, flag);
}
