// Receiving into sync packet callbacks: four connections over 127.0.0.1, each served by its
// own I/O thread of the transport, four sender threads of 200-byte packets, the main thread
// running DeliverCPackets; against four threads that copy 200 bytes into a mutex-guarded
// queue the main thread drains.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "Tio.h"
#include "net/VellNet.h"

namespace {

// Measures how fast packets sent over loopback sockets reach a callback, beside a plain locked
// queue doing the same amount of work. The connections are made once by SetUpLinks and shared by
// all iterations and repetitions; in each iteration sender threads push packets while the main
// thread delivers them until the shared counter reaches the total. Both sides move 4 x 20,000 =
// 80,000 packets per iteration and include starting and joining their threads in the time, so the
// ratio compares equal work.
constexpr int kThreads = 4;
constexpr int kPacketsPerThread = 20000;
constexpr int kPayload = 200;
// Must be the same in the callback registration and in the packed header, since it ties the
// packets to Count.
constexpr int32_t kKey = 0x5EED;

// Relaxed order is enough: the counter only tells the main thread when to stop and publishes no
// other data.
std::atomic<int64_t> s_delivered{0};

void Count(uint64_t, int32_t, const char* payload, int32_t length) {
  benchmark::DoNotOptimize(payload[length - 1]);
  s_delivered.fetch_add(1, std::memory_order_relaxed);
}

struct Links {
  std::vector<int64_t> senders;
  std::string header;
};

Links& SetUpLinks() {
  // The static runs this once, and the Links object is never freed, so later repetitions reuse the
  // open connections.
  static Links* links = [] {
    auto* l = new Links;
    VellNet::m_constAddressTypeNode = 1;
    VellNet::m_constAddressTypeClient = 2;
    VeNet->SetHost({TioSendPacket, TioGetMaxPacketsize, TioFormatPacket, TioSendFormattedPacket,
                    TioAddPacketCallbackPostDecompress, nullptr, nullptr, nullptr});
    VeNet->SetMode(VellNet::kModeServer);
    VeNet->RegisterCallbackSync(Count, kKey);
    int port = 0;
    const int64_t listener = TioListen("127.0.0.1", 0, &port);
    // All senders first, then all receivers: each side spreads over the four I/O threads.
    for (int i = 0; i < kThreads; ++i) l->senders.push_back(TioConnect("127.0.0.1", port, 5000));
    for (int i = 0; i < kThreads; ++i)
      VeNet->EnumerateTransport(TioAccept(listener, 5000), 100 + i, "tcp:packet:node", 0, 0);
    TioCloseListener(listener);
    VellNetHeader h;
    h.addressType = 1;
    h.key = kKey;
    uint8_t buffer[VellNetHeader::kBufferSize];
    // Pack returns the length it used, and only those bytes are kept; packing once here keeps that
    // cost out of the timed loop.
    l->header.assign(reinterpret_cast<char*>(buffer), h.Pack(nullptr, buffer, sizeof buffer));
    return l;
  }();
  return *links;
}

void BM_TioIntoSyncCallbacks(benchmark::State& state) {
  Links& links = SetUpLinks();
  const std::string payload(kPayload, 'p');
  for (auto _ : state) {
    // Resetting here is sound because the previous iteration waited for its full 80,000 packets
    // and joined its senders.
    s_delivered = 0;
    std::vector<std::thread> senders;
    for (int i = 0; i < kThreads; ++i)
      senders.emplace_back([&, i] {
        // n advances only when a send is accepted, so a refused packet is tried again and each
        // thread gets exactly 20,000 through.
        for (int n = 0; n < kPacketsPerThread;)
          if (TioSendPacket(links.senders[i], payload.data(), kPayload, links.header.data(),
                            static_cast<int32_t>(links.header.size())))
            ++n;
          else
            std::this_thread::yield();  // the queue is full: the receiver catches up
      });
    // Delivery has to run before the joins: senders facing a full queue make progress only while
    // this loop drains it.
    while (s_delivered.load(std::memory_order_relaxed) < kThreads * kPacketsPerThread)
      VeNet->DeliverCPackets();
    for (std::thread& t : senders) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPacketsPerThread);
}

void BM_MemcpyMutexQueue(benchmark::State& state) {
  struct Item {
    char data[kPayload];
  };
  const std::string payload(kPayload, 'p');
  for (auto _ : state) {
    std::mutex mutex;
    std::deque<Item> queue;
    int64_t delivered = 0;
    std::vector<std::thread> producers;
    for (int i = 0; i < kThreads; ++i)
      producers.emplace_back([&] {
        for (int n = 0; n < kPacketsPerThread; ++n) {
          Item item;
          // The copy is made before the lock is taken, so the lock covers only the push.
          std::memcpy(item.data, payload.data(), kPayload);
          std::lock_guard lock(mutex);
          queue.push_back(item);
        }
      });
    while (delivered < kThreads * kPacketsPerThread) {
      std::deque<Item> taken;
      {
        std::lock_guard lock(mutex);
        // Swapping takes the whole backlog in one short lock and leaves the producers an empty
        // queue; the items are then read without holding it.
        taken.swap(queue);
      }
      for (const Item& item : taken) {
        benchmark::DoNotOptimize(item.data[kPayload - 1]);
        ++delivered;
      }
    }
    for (std::thread& t : producers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPacketsPerThread);
}

BENCHMARK(BM_TioIntoSyncCallbacks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_MemcpyMutexQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // The names carry the suffixes that Repetitions(3) and UseRealTime add; if those options change,
  // the lookup finds nothing and the row is not printed.
  const std::vector<BenchRatio> ratios = {
      {"80k 200-byte packets into sync callbacks vs memcpy + mutex queue",
       "BM_TioIntoSyncCallbacks/repeats:3/real_time", "BM_MemcpyMutexQueue/repeats:3/real_time",
       "<= 2x"},
  };
  return BenchRatioMain(argc, argv, ratios);
}
