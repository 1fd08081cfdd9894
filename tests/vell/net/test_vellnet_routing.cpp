// The routing layer over a recording host transport: receiving and delivery by key, proxy
// routing and fork splitting, the tables, the pending call of from-Python deliveries,
// coalescing and pings on an injected tick.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZorLog.h"
#include "net/BitPacker.h"
#include "net/VellNet.h"
#include "net/VellNetKey.h"

namespace {

// Packets built by Header go into VellNet through OnPostDecompress, and the tests look at what
// comes out: sends in s_sent, callbacks in s_delivered, log lines in s_logged. SetHost plugs in
// the Host functions, so no socket is involved. A descriptor names a link on the host's side and a
// transport id names it inside VellNet; EnumerateTransport ties the two to a client or node id,
// and must come before packets on that link are accepted. The records are global because the
// callbacks are plain functions. SetUp clears them but leaves s_tick as the previous test set it.
constexpr int32_t kNode = 1;
constexpr int32_t kClient = 2;

struct Sent {
  int64_t descriptor;
  // True for HostSendFormatted, where one write may hold several framed packets and header stays
  // empty.
  bool formatted;
  std::string header;
  std::string payload;  // the formatted bytes for a formatted send
};

// Held while the host's send functions and the log listener append to s_sent and s_logged.
std::mutex s_mutex;
std::vector<Sent> s_sent;
std::vector<std::string> s_logged;
std::atomic<uint32_t> s_tick{1000};
std::atomic<int> s_pendingCalls{0};
std::vector<std::tuple<uint64_t, int32_t, std::string>> s_delivered;
std::vector<std::tuple<int64_t, int64_t, int32_t>> s_sessions;

bool HostSend(int64_t d, const void* payload, int32_t plen, const void* header, int32_t hlen) {
  std::lock_guard lock(s_mutex);
  s_sent.push_back({d, false, std::string(static_cast<const char*>(header), hlen),
                    std::string(static_cast<const char*>(payload), plen)});
  return true;
}
// Must give the same size that HostFormat returns: payload, header and a prefix of six bytes.
int32_t HostMax(int32_t plen, int32_t hlen) {
  return plen + hlen + 6;
}
// Lays out six 'F' bytes, then the header, then the payload. A 100 byte payload with a 10 byte
// header takes 116 bytes. Tests that look for a header inside a formatted write rely on it
// starting at offset 6.
int32_t HostFormat(void* dest, const void* payload, int32_t plen, const void* header,
                   int32_t hlen) {
  auto* out = static_cast<char*>(dest);
  std::memset(out, 'F', 6);
  std::memcpy(out + 6, header, hlen);
  std::memcpy(out + 6 + hlen, payload, plen);
  return plen + hlen + 6;
}
bool HostSendFormatted(int64_t d, const void* bytes, int32_t length) {
  std::lock_guard lock(s_mutex);
  s_sent.push_back({d, true, "", std::string(static_cast<const char*>(bytes), length)});
  return true;
}
uint32_t HostTick() {
  return s_tick.load();
}
// Only counts the request. The tests then call DeliverEx themselves, in the host's place.
void HostPendingCall() {
  ++s_pendingCalls;
}

void Record(uint64_t sender, int32_t key, const char* payload, int32_t length) {
  s_delivered.emplace_back(sender, key, std::string(payload, length));
}
void RecordOther(uint64_t sender, int32_t key, const char*, int32_t) {
  s_delivered.emplace_back(sender, key, "other");
}
// Puts the transport id in the sender's place and the latency in the key's place, so that both fit
// the tuple of s_delivered.
void RecordInfo(const PacketInfo* info, const char* payload, int32_t length) {
  s_delivered.emplace_back(static_cast<uint64_t>(info->transportId), info->latency,
                           std::string(payload, length));
}
void RecordSession(int64_t charId, int64_t clientId, int32_t event) {
  s_sessions.emplace_back(charId, clientId, event);
}

// A null text is stored as an empty line, since a std::string cannot be built from null.
void Listen(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
  std::lock_guard lock(s_mutex);
  s_logged.emplace_back(text ? text : "");
}

// Packs h into the bytes a peer would send. forkCount is taken from the list, so the count and the
// target ids that follow the header cannot disagree. That is also why the larger fork buffer is
// used.
std::string Header(VellNetHeader h, const std::vector<uint64_t>& forks = {}) {
  h.forkCount = static_cast<uint32_t>(forks.size());
  std::vector<uint8_t> buffer(VellNetHeader::kForkBufferSize);
  const size_t size = h.Pack(forks.data(), buffer.data(), buffer.size());
  return std::string(reinterpret_cast<const char*>(buffer.data()), size);
}

// Parses only the header and leaves any fork ids behind it unread. A failed parse marks the test
// as failed but does not stop it.
VellNetHeader Read(const std::string& bytes) {
  BitPacker reader(bytes.data(), bytes.size());
  VellNetHeader h;
  EXPECT_TRUE(h.Read(reader));
  return h;
}

// Fields not named here keep their defaults; tests set latency or pingStamp on the result when
// they need them.
VellNetHeader To(int64_t addressType, int64_t destination, int32_t key) {
  VellNetHeader h;
  h.addressType = addressType;
  h.destinationId = destination;
  h.key = key;
  return h;
}

int32_t SimClockInitKey() {
  return VellNetKeyFromName("SimClock::SycInit");
}

class VellNetRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address types are static members shared by all VellNet objects, and To builds packets
    // with the same two values.
    VellNet::m_constAddressTypeNode = kNode;
    VellNet::m_constAddressTypeClient = kClient;
    s_sent.clear();
    s_logged.clear();
    s_delivered.clear();
    s_sessions.clear();
    s_pendingCalls = 0;
    // The null fifth entry is where a real host offers its function for hooking received packets.
    // Here Receive calls OnPostDecompress directly instead.
    net.SetHost({HostSend, HostMax, HostFormat, HostSendFormatted, nullptr, HostTick,
                 HostPendingCall, nullptr});
    net.SetPingClockForTests(100);
    ZOR::RegisterLogListener(&Listen, ZOR::LOGTYPE_INFO, true, 0);
  }
  // The listener is registered globally, not with net, so each test has to take it back.
  void TearDown() override { ZOR::UnregisterLogListener(&Listen); }

  // Returns the answer of OnPostDecompress: true when the layer took the packet, even if it then
  // dropped or denied it, and false when the packet is left to the host.
  bool Receive(int64_t descriptor, const VellNetHeader& h, const std::string& payload = "p",
               const std::vector<uint64_t>& forks = {}) {
    const std::string header = Header(h, forks);
    return net.OnPostDecompress(descriptor, payload.data(), static_cast<int32_t>(payload.size()),
                                header.data(), static_cast<int32_t>(header.size()));
  }
  // No pings due on any transport for the rest of the test.
  void NoPings() { net.SetPingClockForTests(-1); }
  bool Logged(const std::string& text) {
    for (const std::string& line : s_logged)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  VellNet net;
};

TEST_F(VellNetRouting, UnknownKeysAreLoggedAndALaterRegistrationHearsLaterPackets) {
  net.SetMode(VellNet::kModeServer);
  net.EnumerateTransport(10, 1, "tcp:packet:machoNet", 0, 5);
  EXPECT_FALSE(Receive(10, To(kNode, 0, 77)));
  // The key is logged as eight hex digits: 77 is 0x4D.
  EXPECT_TRUE(Logged("VellNet key[0x0000004D] did not match a callback for delivery"));
  net.RegisterCallbackSync(Record, 77);
  net.RegisterCallbackSync(RecordOther, 77);  // the last registration wins
  EXPECT_TRUE(Receive(10, To(kNode, 0, 77), "hello"));
  EXPECT_TRUE(s_delivered.empty());  // sync: waits for the frame
  net.DeliverCPackets();
  ASSERT_EQ(s_delivered.size(), 1u);
  EXPECT_EQ(std::get<2>(s_delivered[0]), "other");
}

TEST_F(VellNetRouting, PacketsThatAreNotTheLayersAreLeftToTheHost) {
  net.SetMode(VellNet::kModeServer);
  net.RegisterCallbackAsync(Record, 5);
  const std::string header = Header(To(kNode, 0, 5));
  EXPECT_FALSE(net.OnPostDecompress(10, "p", 1, header.data(), 2));  // too short
  EXPECT_FALSE(Receive(99, To(kNode, 0, 5)));                        // unknown transport
  // The link is still not enumerated here, so this packet has two reasons to be left alone: its
  // key and its descriptor.
  EXPECT_FALSE(Receive(10, To(kNode, 0, VellNet::m_constNoneKey)));
  EXPECT_TRUE(s_delivered.empty());
}

TEST_F(VellNetRouting, AClientDeliversWhateverTheDestinationAndInfoCallbacksSeeTheTransport) {
  net.SetMode(VellNet::kModeClient);
  net.EnumerateTransport(10, 7, "tcp:packet:proxy", 0, 3);
  net.RegisterCallbackAsync(RecordInfo, 9);
  VellNetHeader h = To(kClient, 12345, 9);
  h.latency = 33;
  EXPECT_TRUE(Receive(10, h, "x"));
  ASSERT_EQ(s_delivered.size(), 1u);
  EXPECT_EQ(s_delivered[0], std::make_tuple(uint64_t{7}, 33, std::string("x")));
  // Pings are not switched off in this test, so other sends may be present. The loop rules out
  // only a packet under key 9.
  for (const Sent& s : s_sent) EXPECT_NE(Read(s.header).key, 9);  // nothing forwarded
}

TEST_F(VellNetRouting, AProxyDeliversItsOwnAndForwardsTheRestWithTheSourceFilledIn) {
  net.SetMode(VellNet::kModeProxy);
  // Frequency 0 turns coalescing off, so a forwarded packet shows up in s_sent at once, with its
  // header apart from its payload.
  net.SetAggregateThreadFrequency(0);
  NoPings();
  net.SetMyNodeID(1);
  net.EnumerateTransport(10, 1, "tcp:packet:client", 500, 0);  // a client
  net.EnumerateTransport(11, 2, "tcp:packet:machoNet", 0, 8);  // node 8
  net.AddClient(500, 1);
  net.RegisterCallbackAsync(Record, 4);
  // Destination 1 is the proxy's own node id, and that match wins over the client address type.
  EXPECT_TRUE(Receive(10, To(kClient, 1, 4)));  // for me, whatever the address type
  ASSERT_EQ(s_delivered.size(), 1u);
  EXPECT_EQ(std::get<0>(s_delivered[0]), 500u);  // the client's id as the source
  EXPECT_TRUE(Receive(10, To(kNode, 8, 4), "up"));
  ASSERT_EQ(s_sent.size(), 1u);
  EXPECT_EQ(s_sent[0].descriptor, 11);
  const VellNetHeader up = Read(s_sent[0].header);
  EXPECT_EQ(up.sourceId, 500);
  EXPECT_TRUE(up.immediate);
  EXPECT_EQ(s_sent[0].payload, "up");
  EXPECT_TRUE(Receive(11, To(kClient, 500, 4), "down"));
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[1].descriptor, 10);
  // On a link to a node the source filled in is its node id, 8; on the client's link it was the
  // client id, 500.
  EXPECT_EQ(Read(s_sent[1].header).sourceId, 8);
  EXPECT_TRUE(Receive(11, To(kClient, 501, 4)));  // unknown client: dropped, logged
  EXPECT_TRUE(Logged("but I don't have a transport for that client. Packet will be dropped."));
  EXPECT_EQ(s_sent.size(), 2u);
}

TEST_F(VellNetRouting, ForksSplitPerTargetWithEachTransportsLatencyAndClientsMayNotFork) {
  net.SetMode(VellNet::kModeProxy);
  net.SetAggregateThreadFrequency(0);
  NoPings();
  net.SetMyNodeID(1);
  net.EnumerateTransport(10, 1, "tcp:packet:client", 500, 0);
  net.EnumerateTransport(12, 3, "tcp:packet:client", 600, 0);
  net.EnumerateTransport(11, 2, "tcp:packet:machoNet", 0, 8);
  net.AddClient(500, 1);
  net.AddClient(600, 3);
  // Latencies from pongs: 40 ms and 10 ms.
  for (auto [d, rtt] : {std::pair{10, 80u}, std::pair{12, 20u}}) {
    VellNetHeader pong = To(0, 0, VellNet::m_constPongKey);
    // The stamp lies rtt ticks in the past. The latency is half the round trip, so 80 gives 40 and
    // 20 gives 10.
    pong.pingStamp = s_tick.load() - rtt;
    Receive(d, pong);
  }
  s_sent.clear();
  VellNetHeader h = To(kClient, 0, 4);
  h.latency = 5;
  EXPECT_TRUE(Receive(11, h, "many", {500, 999, 600}));
  // Three targets give two sends: 999 has no link and is skipped without stopping the ones after
  // it.
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[0].descriptor, 10);
  // The latency the packet arrived with is added to that of the outgoing link: 5 + 40 = 45 here,
  // and 5 + 10 = 15 on descriptor 12.
  EXPECT_EQ(Read(s_sent[0].header).latency, 45u);
  // Each target gets a plain packet of its own, so no fork list is left in it.
  EXPECT_EQ(Read(s_sent[0].header).forkCount, 0u);
  EXPECT_EQ(s_sent[1].descriptor, 12);
  EXPECT_EQ(Read(s_sent[1].header).latency, 15u);
  EXPECT_TRUE(Logged("Could not locate forked transport for target [999]"));
  s_sent.clear();
  // Still true: a denied packet counts as taken and must not fall through to the host.
  EXPECT_TRUE(Receive(10, h, "bad", {600}));
  EXPECT_TRUE(s_sent.empty());
  EXPECT_TRUE(Logged("client[500] transport tried to send a forking packet, denied"));
}

TEST_F(VellNetRouting, AProxyRefusesTheLayersOwnKeysFromClients) {
  net.SetMode(VellNet::kModeProxy);
  net.SetMyNodeID(1);
  net.EnumerateTransport(10, 1, "tcp:packet:client", 500, 0);
  // With a callback in place, an empty s_delivered proves that the packet was refused, not that
  // nobody was listening.
  net.RegisterCallbackAsync(Record, VellNet::m_constBatchKey);
  EXPECT_TRUE(Receive(10, To(kClient, 1, VellNet::m_constBatchKey)));
  EXPECT_TRUE(s_delivered.empty());
  EXPECT_TRUE(Logged("sent a packet under the layer's own key"));
}

TEST_F(VellNetRouting, TimeDilationMessagesAreTakenOnlyFromAProxy) {
  net.SetMode(VellNet::kModeClient);
  net.EnumerateTransport(10, 1, "tcp:packet:proxy", 0, 3);
  const int32_t key = SimClockInitKey();
  net.RegisterCallbackAsync(Record, key);
  EXPECT_TRUE(Receive(10, To(kClient, 0, key)));
  EXPECT_TRUE(s_delivered.empty());
  EXPECT_TRUE(Logged("time dilation message from transport[1], which is not a proxy, denied"));
  // The word proxy in the enumerated address is not enough. The transport counts as a proxy only
  // once AddProxyNode has named it.
  net.AddProxyNode(1, 3);
  EXPECT_TRUE(Receive(10, To(kClient, 0, key)));
  EXPECT_EQ(s_delivered.size(), 1u);
}

TEST_F(VellNetRouting, EnumeratingTwicePurgesTheFirstAndPurgesCallSessionsOnce) {
  net.RegisterClientSessionCallback(RecordSession);
  EXPECT_TRUE(net.EnumerateTransport(10, 1, "tcp:packet:client", 500, 0));
  // False reports the repeated descriptor, yet the new entry replaces the old one: client 500 no
  // longer resolves, and transport 2 accepts a client just below.
  EXPECT_FALSE(net.EnumerateTransport(10, 2, "tcp:packet:client", 501, 0));
  EXPECT_TRUE(Logged("Attempting to enumerate a transport more than once [1]/[10]"));
  EXPECT_EQ(net.GetTransportIDFromClientID(500), 0);
  EXPECT_TRUE(net.AddClient(501, 2));
  EXPECT_FALSE(net.AddClient(502, 1));  // the first is gone
  EXPECT_EQ(net.GetTransportIDFromClientID(501), 2);
  net.MapCharToClient(9001, 501);
  net.MapCharToClient(9002, 501);
  net.MapCharToClient(9003, 777);  // no such client: nothing
  EXPECT_EQ(net.ClientIDFromCharID(9002), 501);
  // Two characters now share client 501. Both lead to the client, while the way back gives the one
  // mapped last.
  EXPECT_EQ(net.CharIDFromClientID(501), 9002);
  // Drops whatever the earlier steps reported, so that only the purge below is counted.
  s_sessions.clear();
  net.PurgeTransport(2);
  ASSERT_EQ(s_sessions.size(), 1u);
  // One call for the client, not one per character. It names 9001, although CharIDFromClientID
  // gave 9002.
  EXPECT_EQ(s_sessions[0], std::make_tuple(int64_t{9001}, int64_t{501}, -2));
  EXPECT_EQ(net.ClientIDFromCharID(9001), 0);
  net.PurgeTransport(2);  // unknown: nothing
  EXPECT_EQ(s_sessions.size(), 1u);
  int64_t untouched = 0;
  // Points at a local so that a write to the pointer would show: with no proxy nodes the count is
  // 0 and the output must stay as it was.
  int64_t* list = &untouched;
  EXPECT_EQ(net.GetProxyNodeList(&list), 0);
  EXPECT_EQ(list, &untouched);
}

TEST_F(VellNetRouting, AHundredFromPythonPacketsMakeOnePendingCall) {
  net.SetMode(VellNet::kModeServer);
  net.EnumerateTransport(10, 1, "tcp:packet:machoNet", 0, 5);
  net.RegisterCallbackFromPython(Record, 3);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Receive(10, To(kNode, 0, 3), std::to_string(i)));
  // The first queued packet asks for the call and the other 99 share it, because none has been
  // delivered yet.
  EXPECT_EQ(s_pendingCalls.load(), 1);
  net.DeliverEx();
  ASSERT_EQ(s_delivered.size(), 100u);
  EXPECT_EQ(std::get<2>(s_delivered[99]), "99");
  EXPECT_TRUE(Receive(10, To(kNode, 0, 3)));
  EXPECT_EQ(s_pendingCalls.load(), 2);  // a new call once the last one ran
  // Payloads of 4,096 bytes and more are copied to the heap and arrive whole.
  const std::string big(5000, 'b');
  EXPECT_TRUE(Receive(10, To(kNode, 0, 3), big));
  net.DeliverEx();
  EXPECT_EQ(std::get<2>(s_delivered.back()), big);
}

// One row of the table: the sends in order, whether Flush is called by hand, and the writes that
// must result. An expected size covers whole frames for a formatted write but the bare payload for
// a direct one.
struct CoalesceCase {
  const char* what;
  std::vector<std::pair<int32_t, int32_t>> sends;  // (payload bytes, flag)
  bool flushAtEnd;
  std::vector<std::pair<bool, size_t>> expected;  // (formatted, bytes of the payload/write)
};

TEST_F(VellNetRouting, CoalescingDefersSmallPacketsAndFlushesByTheThresholds) {
  net.SetMode(VellNet::kModeServer);
  net.EnumerateTransport(10, 1, "tcp:packet:machoNet", 0, 5);
  NoPings();
  // Measured from a packed header with the same destination and key as the sends, so the expected
  // sizes follow the encoding. The 6 is HostFormat's prefix.
  const size_t header = Header(To(kNode, 5, 1)).size();
  const size_t framed100 = 100 + header + 6;
  const CoalesceCase cases[] = {
      {"ten small packets leave in one write at the flush",
       std::vector<std::pair<int32_t, int32_t>>(10, {100, 0}),
       true,
       {{true, 10 * framed100}}},
      {"a flagged packet takes the buffered ones along",
       {{100, 0}, {100, 0}, {100, 1}},
       false,
       {{true, 3 * framed100}}},
      {"one that reaches 3,000 flushes first, then goes alone",
       {{1000, 0}, {2000, 0}},
       false,
       {{true, 1000 + header + 6}, {false, 2000}}},
      {"nothing buffered and too big: an empty flush, then direct",
       {{3000, 0}},
       false,
       {{true, 0}, {false, 3000}}},
  };
  for (const CoalesceCase& c : cases) {
    net.SetAggregateThreadFrequency(200);
    s_sent.clear();
    for (auto [bytes, flag] : c.sends) {
      const std::string payload(static_cast<size_t>(bytes), 'x');
      EXPECT_TRUE(net.SendPacketToNode(5, 1, payload.data(), bytes, flag)) << c.what;
    }
    if (c.flushAtEnd) {
      EXPECT_TRUE(s_sent.empty()) << c.what;
      // The 10 fits the only case that sets flushAtEnd. Another such case would need its own
      // total.
      EXPECT_EQ(net.Flush(), static_cast<int32_t>(10 * framed100)) << c.what;
    }
    ASSERT_EQ(s_sent.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(s_sent[i].formatted, c.expected[i].first) << c.what << " " << i;
      EXPECT_EQ(s_sent[i].payload.size(), c.expected[i].second) << c.what << " " << i;
    }
    // Nothing may stay buffered, or it would leak into the next case's first write.
    EXPECT_EQ(net.Flush(), 0) << c.what;
  }
  // Flushing by client or character reaches the transport that serves them.
  net.AddClient(500, 1);
  net.MapCharToClient(9000, 500);
  const uint64_t client = 500;
  const int64_t character = 9000;
  EXPECT_TRUE(net.SendPacketToNode(5, 1, "x", 1, 0));
  // A flush returns the bytes it wrote: one byte of payload, the header and the prefix.
  EXPECT_EQ(net.FlushToCharList(&character, 1), static_cast<int32_t>(1 + header + 6));
  EXPECT_TRUE(net.SendPacketToNode(5, 1, "x", 1, 0));
  EXPECT_EQ(net.FlushToClientList(&client, 1), static_cast<int32_t>(1 + header + 6));
  EXPECT_EQ(net.FlushToClientList(nullptr, 1), 0);
  net.SetAggregateThreadFrequency(0);
  s_sent.clear();
  EXPECT_TRUE(net.SendPacketToNode(5, 1, "x", 1, 0));
  ASSERT_EQ(s_sent.size(), 1u);
  EXPECT_FALSE(s_sent[0].formatted);  // frequency 0: always direct
}

TEST_F(VellNetRouting, PingsRideOnSendsAndPongsMeasureAcrossTheTickWrap) {
  net.SetMode(VellNet::kModeServer);
  net.SetAggregateThreadFrequency(200);
  net.EnumerateTransport(10, 1, "tcp:packet:machoNet", 0, 5);
  s_tick = 0xFFFFFFF0u;  // just before the wrap
  EXPECT_TRUE(net.SendPacketToNode(5, 1, "x", 1, 0));
  ASSERT_EQ(s_sent.size(), 1u);  // a ping is never coalesced
  // A formatted write carries its header inside the payload, behind HostFormat's six bytes, so
  // either form of send can be read here.
  const VellNetHeader sent =
      Read(s_sent[0].header.empty() ? s_sent[0].payload.substr(6) : s_sent[0].header);
  // The first ping on a link has kFirstPingBit set on top of the tick.
  EXPECT_EQ(sent.pingStamp, VellNetHeader::kFirstPingBit | 0xFFFFFFF0u);
  s_sent.clear();
  EXPECT_TRUE(net.SendPacketToNode(5, 1, "x", 1, 0));  // not due again: coalesced
  EXPECT_TRUE(s_sent.empty());
  net.Flush();
  s_sent.clear();
  s_tick = 0x00000010u;  // 32 ms later, past the wrap
  VellNetHeader pong = To(0, 0, VellNet::m_constPongKey);
  // The difference is taken modulo 2^32: 0x10 - 0xFFFFFFF0 gives 0x20, or 32 ticks. Half of that
  // is the latency of 16 that the log line further down calls old.
  pong.pingStamp = 0xFFFFFFF0u;
  EXPECT_TRUE(Receive(10, pong));
  EXPECT_EQ(net.GetLatencyToFirstHop(), 0);  // not a client
  // The next pong of 200 ms round trip moves the latency a third of the way and re-pings.
  s_tick = 0x00001000u;
  pong.pingStamp = 0x00001000u - 200;
  EXPECT_TRUE(Receive(10, pong));
  // The new value is half of 200, and 100 - 16 = 84 is enough to trigger the line. The text must
  // keep the spelling that is logged.
  EXPECT_TRUE(Logged("Latency change treshold triggered. Old latency[16] new[100] diff[84]"));
  EXPECT_TRUE(net.SendPacketToNode(5, 1, "x", 1, 0));  // re-scheduled: pings at once
  // Without a due ping this small packet would have been buffered, as the second one was, and
  // s_sent would be empty.
  ASSERT_EQ(s_sent.size(), 1u);
}

TEST_F(VellNetRouting, APingIsAnsweredWithAPongWhosePayloadIsItsFirstFourBytes) {
  net.SetMode(VellNet::kModeServer);
  net.EnumerateTransport(10, 1, "tcp:packet:machoNet", 0, 5);
  net.RegisterCallbackAsync(Record, 4);
  VellNetHeader h = To(kNode, 0, 4);
  h.pingStamp = VellNetHeader::kFirstPingBit | 1234;
  EXPECT_TRUE(Receive(10, h));
  ASSERT_EQ(s_sent.size(), 1u);
  const VellNetHeader pong = Read(s_sent[0].header);
  EXPECT_EQ(pong.key, VellNet::m_constPongKey);
  // The stamp comes back without kFirstPingBit, so the peer can subtract it from its tick
  // directly.
  EXPECT_EQ(pong.pingStamp, 1234u);
  EXPECT_TRUE(pong.immediate);
  EXPECT_EQ(pong.latency, s_tick.load());  // our own first ping rides back as the ping-back
  // The four bytes are those of the pong's own header, not of the ping or its payload.
  EXPECT_EQ(s_sent[0].payload, s_sent[0].header.substr(0, 4));
  // Answering the ping does not use the packet up; its callback still runs.
  EXPECT_EQ(s_delivered.size(), 1u);
}

TEST_F(VellNetRouting, SendsRefuseWhatTheirModeDoesNotAllow) {
  net.SetMode(VellNet::kModeClient);
  EXPECT_FALSE(net.SendPacketToNode(5, 1, "x", 1, 0));
  EXPECT_TRUE(Logged("client has no valid proxies on Node send"));
  net.EnumerateTransport(10, 1, "tcp:packet:proxy", 0, 3);
  net.EnumerateTransport(11, 2, "tcp:packet:proxy", 0, 4);
  net.AddProxyNode(1, 3);
  net.AddProxyNode(2, 4);
  // A client's node send names no proxy, so it is refused with two of them just as it was with
  // none.
  EXPECT_FALSE(net.SendPacketToNode(5, 1, "x", 1, 0));
  EXPECT_TRUE(Logged("client too many[2] proxies on Node send"));
  EXPECT_FALSE(net.SendPacketToClient(7, 1, "x", 1, 0));
  EXPECT_TRUE(Logged("VellNet mode [3] trying to sendPacketToClient"));
}

TEST_F(VellNetRouting, MulticastSendsOnePacketPerTransportInGroupsOfAtMost1024) {
  net.SetMode(VellNet::kModeServer);
  NoPings();
  net.SetMyNodeID(5);
  EXPECT_FALSE(net.SendPacketToNode(5, 1, "x", 1, 0));
  EXPECT_TRUE(Logged("cannot send packet to myself[5]"));
  net.EnumerateTransport(10, 1, "tcp:packet:proxyA", 0, 3);
  net.EnumerateTransport(11, 2, "tcp:packet:proxyB", 0, 4);
  std::vector<uint64_t> clients;
  for (uint64_t c = 1; c <= 1500; ++c) {
    // Every fourth client goes to transport 2: 375 there and 1,125 on transport 1. The larger
    // share exceeds 1,024, so it needs more than one packet.
    net.AddClient(static_cast<int64_t>(c), c % 4 == 0 ? 2 : 1);
    clients.push_back(c);
  }
  clients.push_back(99999);  // unknown: skipped
  EXPECT_TRUE(net.SendPacketToClientList(clients.data(), static_cast<int32_t>(clients.size()), 7,
                                         "m", 1, 0));
  // The number logged is the length of the whole list, 1,500 clients and the unknown one, not the
  // share of one proxy.
  EXPECT_TRUE(Logged("large multicast list actually reached [1501] for a single proxy"));
  // Indexed by client id, so slot 0 stays unused. A client that is missed or sent to twice shows
  // as a count other than 1.
  std::vector<int> seen(1501, 0);
  for (const Sent& s : s_sent) {
    // The Read helper would lose the position. This reader stays just behind the header, where the
    // fork ids follow as variable-length integers.
    BitPacker reader(s.header.data(), s.header.size());
    VellNetHeader h;
    ASSERT_TRUE(h.Read(reader));
    EXPECT_LE(h.forkCount, 1024u);
    for (uint32_t i = 0; i < h.forkCount; ++i) {
      uint64_t target = 0;
      ASSERT_TRUE(reader.ReadVarUInt64(&target));
      EXPECT_EQ(s.descriptor, target % 4 == 0 ? 11 : 10);
      ++seen[target];
    }
  }
  for (uint64_t c = 1; c <= 1500; ++c) EXPECT_EQ(seen[c], 1) << c;
  // All clients: the client table's ids (a server's proxy links carry client id 0).
  s_sent.clear();
  EXPECT_TRUE(net.SendPacketToAllClients(7, "a", 1, 0));
  size_t targets = 0;
  for (const Sent& s : s_sent) targets += Read(s.header).forkCount;
  EXPECT_EQ(targets, 1500u);
  // One client: a single-client packet, the caller's flag dropped.
  s_sent.clear();
  const uint64_t one = 3;
  EXPECT_TRUE(net.SendPacketToClientList(&one, 1, 7, "o", 1, 1));
  ASSERT_EQ(s_sent.size(), 1u);
  EXPECT_FALSE(Read(s_sent[0].header).immediate);
  EXPECT_EQ(Read(s_sent[0].header).destinationId, 3);
  const int64_t chars[] = {1, 2};
  // Neither character is mapped, so the list of clients comes out empty and the client list send
  // refuses it, which is why its name is in the log line.
  EXPECT_FALSE(net.SendPacketToCharList(chars, 2, 7, "c", 1, 0));
  EXPECT_TRUE(Logged("bad input len SendPacketToClientList"));
}

}  // namespace
