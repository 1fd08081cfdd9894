// The routing layer on the real transport: four connections on 127.0.0.1 served by the
// transport's four I/O threads deliver into async callbacks while the main thread purges and
// re-announces their transports, adds clients and sends back. Meant for the ThreadSanitizer
// build as much as for the others; every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Tio.h"
#include "net/VellNet.h"

namespace {

constexpr int kLinks = 4;
constexpr int32_t kKey = 0x7E57;      // async: on the I/O threads
constexpr int32_t kSyncKey = 0x7E58;  // sync: on the main thread
std::atomic<int64_t> s_delivered{0};

void Count(uint64_t, int32_t, const char*, int32_t) {
  s_delivered.fetch_add(1, std::memory_order_relaxed);
}

// The coalescing buffer trusts this size: one that wrapped would let a send vanish as success.
TEST(VellNetOverTio, PacketSizesAreFramedIn64BitsOrRefused) {
  struct Case {
    int32_t payload;
    int32_t header;
    int32_t size;
  };
  const Case cases[] = {
      {7, 10, 23},
      {(16 << 20) - 2, 0, (16 << 20) + 4},  // the largest frame
      {(16 << 20) - 1, 0, -1},
      {0, 0x10000, -1},
      {INT32_MAX - 5, 10, -1},  // wrapped to a negative size in 32 bits
      {INT32_MAX, INT32_MAX, -1},
      {-1, 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TioGetMaxPacketsize(c.payload, c.header), c.size) << c.payload << "+" << c.header;
}

TEST(VellNetOverTio, IoThreadsDeliverWhileTheMainThreadChangesTheTables) {
  VellNet::m_constAddressTypeNode = 1;
  VellNet::m_constAddressTypeClient = 2;
  VeNet->SetHost({TioSendPacket, TioGetMaxPacketsize, TioFormatPacket, TioSendFormattedPacket,
                  TioAddPacketCallbackPostDecompress, nullptr, nullptr, nullptr});
  ASSERT_TRUE(VeNet->SetMode(VellNet::kModeServer));
  VeNet->RegisterCallbackAsync(Count, kKey);
  VeNet->RegisterCallbackSync(Count, kSyncKey);
  int port = 0;
  const int64_t listener = TioListen("127.0.0.1", 0, &port);
  ASSERT_GT(listener, 0);
  std::vector<int64_t> senders, receivers;
  for (int i = 0; i < kLinks; ++i) senders.push_back(TioConnect("127.0.0.1", port, 5000));
  for (int i = 0; i < kLinks; ++i) receivers.push_back(TioAccept(listener, 5000));
  TioCloseListener(listener);
  for (int i = 0; i < kLinks; ++i) {
    ASSERT_GT(senders[i], 0);
    ASSERT_GT(receivers[i], 0);
    VeNet->EnumerateTransport(receivers[i], i + 1, "tcp:packet:node", 0, 11 + i);
  }
  // Odd links carry sync packets, even ones async packets.
  uint8_t headers[2][VellNetHeader::kBufferSize];
  size_t headerLengths[2];
  for (int k = 0; k < 2; ++k) {
    VellNetHeader h;
    h.addressType = 1;
    h.key = k ? kSyncKey : kKey;
    headerLengths[k] = h.Pack(nullptr, headers[k], sizeof headers[k]);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLinks; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5000 && std::chrono::steady_clock::now() < deadline;)
        if (TioSendPacket(senders[i], "payload", 7, headers[i % 2],
                          static_cast<int32_t>(headerLengths[i % 2])))
          ++n;
        else
          std::this_thread::yield();
    });
  for (int round = 0; std::chrono::steady_clock::now() < deadline && round < 3000; ++round) {
    const int i = round % kLinks;
    VeNet->PurgeTransport(i + 1);
    VeNet->EnumerateTransport(receivers[i], i + 1, "tcp:packet:node", 0, 11 + i);
    VeNet->AddClient(500 + i, i + 1);
    VeNet->SendPacketToNode(11 + i, kKey, "back", 4, round % 2);
    VeNet->DeliverCPackets();
  }
  for (std::thread& t : threads) t.join();
  VeNet->DeliverCPackets();
  EXPECT_GT(s_delivered.load(), 0);
  for (int64_t d : senders) TioClose(d);
  for (int64_t d : receivers) TioClose(d);
  TioShutdown();
}

}  // namespace
