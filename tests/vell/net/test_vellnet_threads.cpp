// Four receiving threads against table changes on the main thread: packets are routed,
// answered and delivered while transports, clients and characters come and go. Meant for the
// ThreadSanitizer build as much as for the others.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/VellNet.h"

namespace {

// A host that only counts lets five threads work on one VellNet in proxy mode. Four of them feed
// it prepared packets in rotation while the test's own thread removes and re-adds the very
// transports those packets arrive on. Timing decides whether a packet is delivered, forwarded or
// dropped, so the counters are atomic and only their sum is checked. Mode, host and callback are
// set before the first thread starts.
std::atomic<int> s_sends{0};
std::atomic<int> s_delivered{0};

bool Send(int64_t, const void*, int32_t, const void*, int32_t) {
  ++s_sends;
  return true;
}
int32_t Max(int32_t p, int32_t h) {
  return p + h + 6;
}
// Writes nothing, since SendFormatted never reads the bytes. Only the size matters, and it must
// equal that of Max.
int32_t Format(void*, const void*, int32_t p, const void*, int32_t h) {
  return p + h + 6;
}
bool SendFormatted(int64_t, const void*, int32_t) {
  ++s_sends;
  return true;
}
// Each reading moves the clock on by 7, so time passes without waiting. It is atomic because any
// of the threads may ask.
uint32_t Tick() {
  static std::atomic<uint32_t> tick{0};
  return tick += 7;
}
void Count(uint64_t, int32_t, const char*, int32_t) {
  ++s_delivered;
}

std::string Header(int64_t addressType, int64_t destination, int32_t key, uint64_t ping) {
  VellNetHeader h;
  h.addressType = addressType;
  h.destinationId = destination;
  h.key = key;
  h.pingStamp = ping;
  uint8_t buffer[VellNetHeader::kBufferSize];
  const size_t size = h.Pack(nullptr, buffer, sizeof buffer);
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

TEST(VellNetThreads, ReceivingThreadsRaceTableChangesSafely) {
  VellNet::m_constAddressTypeNode = 1;
  VellNet::m_constAddressTypeClient = 2;
  VellNet net;
  net.SetHost({Send, Max, Format, SendFormatted, nullptr, Tick, nullptr, nullptr});
  net.SetMode(VellNet::kModeProxy);
  net.SetMyNodeID(1);
  net.RegisterCallbackAsync(Count, 5);
  // Descriptors 101 and 103 are clients 501 and 503; 102 and 104 are nodes 12 and 14.
  for (int64_t t = 1; t <= 4; ++t)
    net.EnumerateTransport(100 + t, t, t % 2 ? "tcp:packet:client" : "tcp:packet:node", 500 + t,
                           t % 2 ? 0 : 10 + t);
  // In order: for this proxy itself, for node 12, for client 503 and for client 501. The second
  // and fourth carry a ping stamp.
  const std::string headers[] = {Header(1, 1, 5, 0), Header(1, 12, 5, 99), Header(2, 503, 5, 0),
                                 Header(2, 501, 5, 1)};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20000 && !stop.load(); ++round) {
        // Thread i pairs descriptor 101 + r with header (r + i) % 4, so the four threads together
        // cover all 16 pairs.
        const std::string& h = headers[(round + i) % 4];
        net.OnPostDecompress(101 + (round % 4), "pp", 2, h.data(), static_cast<int32_t>(h.size()));
      }
    });
  for (int round = 0; round < 2000; ++round) {
    const int64_t t = 1 + round % 4;
    net.PurgeTransport(t);
    net.EnumerateTransport(100 + t, t, t % 2 ? "tcp:packet:client" : "tcp:packet:node", 500 + t,
                           t % 2 ? 0 : 10 + t);
    net.AddClient(500 + t, t);
    net.MapCharToClient(9000 + t, 500 + t);
    net.SetAggregateThreadFrequency(round % 2 ? 200 : 0);
    net.Flush();
    net.SendPacketToClient(500 + static_cast<uint64_t>(t), 5, "s", 1, 0);
  }
  stop = true;
  // The threads use net and headers by reference, so they must end before those locals are
  // destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_GT(s_delivered.load() + s_sends.load(), 0);
}

}  // namespace
