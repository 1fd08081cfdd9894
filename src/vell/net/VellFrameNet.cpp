// The OS frame's way to the network object, and the coding of the time-dilation messages.
#include "IVellFrameNet.h"

#include <bit>
#include <span>

#include "net/BitPacker.h"
#include "net/VellNet.h"
#include "net/VellNetKey.h"

namespace {

// Holds no state: calls go to VeNet as it stands at that moment, so it must be set before the
// first one.
class VellFrameNet final : public IVellFrameNet {
 public:
  void DeliverCPackets() override { VeNet->DeliverCPackets(); }
  uint32_t GetMinScheduledIOInterval() const override {
    return VeNet->GetMinScheduledIOInterval();
  }
  uint32_t GetWatchdogInterval() const override { return VeNet->GetWatchdogInterval(); }
  void RegisterReceiverSync(VellFrameNetReceiver receiver, int32_t packetKey) override {
    VeNet->RegisterCallbackSync(receiver, packetKey);
  }
  void SendSimClock(const uint64_t* clients, int32_t count, int32_t packetKey,
                    const VellSimClockPayload& payload) override {
    uint8_t buffer[kVellSimClockBufferSize];
    // Packed once; the whole client list gets the same bytes.
    const int32_t length = VellPackSimClock(payload, buffer);
    VeNet->SendPacketToClientList(clients, count, packetKey,
                                  reinterpret_cast<const char*>(buffer), length, 0);
  }
  void SendSimClockDetach(uint64_t clientId) override {
    const char detach = 0;
    VeNet->SendPacketToClient(clientId, VellSimClockMessageKeys().detach, &detach, 1, 0);
  }
};

VellFrameNet s_frameNet;

}  // namespace

IVellFrameNet* VeFrameNet = &s_frameNet;

const VellSimClockKeys& VellSimClockMessageKeys() {
  // Built on the first call, so another static initialiser may call this early. The keys derive
  // from these exact strings, so keep their spelling.
  static const VellSimClockKeys s_keys = {VellNetKeyFromName("SimClock::SycInit"),
                                          VellNetKeyFromName("SimClock::SycUpdate"),
                                          VellNetKeyFromName("SimClock::SycDetach")};
  return s_keys;
}

// Computed at static initialisation, before any packet can arrive.
[[maybe_unused]] static const VellSimClockKeys& s_keysAtStart = VellSimClockMessageKeys();

// The field order is the wire format and must match VellUnpackSimClock. Size varies with the
// values: simTime 1000 takes 4 + 10 bits, the dilation 64 and a zero wallclockTime 4, so 82 bits
// make 11 bytes.
int32_t VellPackSimClock(const VellSimClockPayload& payload,
                         uint8_t (&buffer)[kVellSimClockBufferSize]) {
  BitPackerManaged writer(buffer, sizeof buffer);
  // Results go unchecked here because a write that does not fit leaves the writer invalid, later
  // writes then fail too, and Finish reports it.
  writer.WriteVarInt64(payload.simTime);
  writer.WriteRaw64(std::bit_cast<uint64_t>(payload.dilation));
  writer.WriteVarInt64(payload.wallclockTime);
  std::span<const uint8_t> bytes;
  // At most 2 × 68 + 64 bits: the buffer always holds it.
  if (!writer.Finish(&bytes)) return 0;
  return static_cast<int32_t>(bytes.size());
}

bool VellUnpackSimClock(const char* bytes, int32_t length, VellSimClockPayload* payload) {
  // Tested before the cast below, which would turn a negative length into a huge size.
  if (!bytes || length <= 0) return false;
  BitPacker reader(bytes, static_cast<size_t>(length));
  // Decoded into a local, so a message that ends early leaves the caller's payload untouched.
  VellSimClockPayload read{};
  uint64_t dilationBits = 0;
  if (!reader.ReadVarInt64(&read.simTime) || !reader.ReadRaw64(&dilationBits) ||
      !reader.ReadVarInt64(&read.wallclockTime) || !reader.IsValid())
    return false;
  read.dilation = std::bit_cast<double>(dilationBits);
  *payload = read;
  return true;
}
