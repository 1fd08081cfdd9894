// The network singleton: synchronous packet callbacks and sending through the transport.
#include "net/VellNet.h"

VellNet* VeNet = new VellNet;

void VellNet::RegisterCallbackSync(VellNetCallback callback, int32_t packetKey) {
  std::lock_guard lock(m_mutex);
  m_callbacks[packetKey] = callback;
}

bool VellNet::QueuePacket(uint64_t senderId, int32_t packetKey, const char* payload,
                          int32_t length) {
  if (length < 0 || (length > 0 && !payload)) return false;
  QueuedPacket packet{senderId, packetKey, std::vector<char>(payload, payload + length)};
  std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(packet));
  return true;
}

void VellNet::DeliverCPackets() {
  std::vector<QueuedPacket> packets;
  {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) return;
    packets.swap(m_queue);
  }
  for (const QueuedPacket& packet : packets) {
    VellNetCallback callback = nullptr;
    {
      // Looked up per packet: a callback may register another one.
      std::lock_guard lock(m_mutex);
      const auto found = m_callbacks.find(packet.packetKey);
      if (found != m_callbacks.end()) callback = found->second;
    }
    if (callback)
      callback(packet.senderId, packet.packetKey, packet.payload.data(),
               static_cast<int32_t>(packet.payload.size()));
  }
}

bool VellNet::SendPacketToClient(uint64_t clientId, int32_t packetKey, const char* payload,
                                 int32_t length, int32_t flags) {
  return SendPacketToClientList(&clientId, 1, packetKey, payload, length, flags);
}

bool VellNet::SendPacketToClientList(const uint64_t* clientIds, int32_t count, int32_t packetKey,
                                     const char* payload, int32_t length, int32_t flags) {
  if (count <= 0 || !clientIds || length < 0 || (length > 0 && !payload)) return false;
  IVellNetTransport* transport = m_transport.load(std::memory_order_acquire);
  return transport && transport->SendPacket(clientIds, count, packetKey, payload, length, flags);
}

IVellNetTransport* VellNet::SetTransport(IVellNetTransport* transport) {
  return m_transport.exchange(transport, std::memory_order_acq_rel);
}
