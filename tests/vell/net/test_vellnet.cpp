// The network object's packet callbacks and sends: delivery in arrival order on the calling
// thread, one callback a key, packets queued during delivery wait a frame, sends reach the
// installed transport (and fail without one).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/VellNet.h"

namespace {

using Received = std::tuple<uint64_t, int32_t, std::string>;
// The callbacks are plain functions with no context argument, so they report through this shared
// vector. SetUp empties it before each test.
std::vector<Received> s_received;

void Record(uint64_t sender, int32_t key, const char* payload, int32_t length) {
  // The explicit length keeps bytes that follow an embedded zero, as in "b\0c".
  s_received.emplace_back(sender, key, std::string(payload, length));
}

void RecordOther(uint64_t sender, int32_t key, const char*, int32_t) {
  s_received.emplace_back(sender, key, "other");
}

// Queues a reply while it is delivered: the reply must wait for the next delivery.
VellNet* s_replyNet = nullptr;
// s_replyNet must point at the net under test before a delivery reaches this callback.
void QueueReply(uint64_t sender, int32_t key, const char*, int32_t) {
  s_received.emplace_back(sender, key, "asked");
  s_replyNet->QueuePacket(sender, 1, "reply", 5);
}

struct RecordingTransport : IVellNetTransport {
  std::vector<std::tuple<std::vector<uint64_t>, int32_t, std::string, int32_t>> sent;
  // What SendPacket returns. The packet is recorded even when this is false.
  bool answer = true;
  bool SendPacket(const uint64_t* ids, int32_t count, int32_t key, const char* payload,
                  int32_t length, int32_t flags) override {
    // The ids and payload are copied so the test can look at them after the call has returned.
    sent.emplace_back(std::vector<uint64_t>(ids, ids + count), key, std::string(payload, length),
                      flags);
    return answer;
  }
};

class VellNetTest : public ::testing::Test {
 protected:
  void SetUp() override { s_received.clear(); }
  VellNet net;
};

TEST_F(VellNetTest, DeliversQueuedPacketsInArrivalOrderToTheirKeysCallback) {
  net.RegisterCallbackSync(Record, 1);
  net.RegisterCallbackSync(Record, 2);
  EXPECT_TRUE(net.QueuePacket(7, 1, "a", 1));
  EXPECT_TRUE(net.QueuePacket(8, 3, "unheard", 7));  // no callback: dropped
  EXPECT_TRUE(net.QueuePacket(9, 2, "b\0c", 3));
  EXPECT_TRUE(net.QueuePacket(7, 1, nullptr, 0));
  EXPECT_TRUE(s_received.empty()) << "nothing runs before the delivery";
  net.DeliverCPackets();
  const std::vector<Received> want = {{7, 1, "a"}, {9, 2, std::string("b\0c", 3)}, {7, 1, ""}};
  // The packet under key 3 leaves no gap or error. The null payload of length 0 is still a packet
  // and arrives as an empty string.
  EXPECT_EQ(s_received, want);
  s_received.clear();
  net.DeliverCPackets();
  EXPECT_TRUE(s_received.empty()) << "each packet is delivered once";
}

TEST_F(VellNetTest, ALaterRegistrationForAKeyReplacesTheCallback) {
  net.RegisterCallbackSync(Record, 1);
  net.RegisterCallbackSync(RecordOther, 1);
  net.QueuePacket(5, 1, "x", 1);
  net.DeliverCPackets();
  EXPECT_EQ(s_received, (std::vector<Received>{{5, 1, "other"}}));
}

TEST_F(VellNetTest, APacketQueuedDuringDeliveryWaitsForTheNextOne) {
  s_replyNet = &net;
  net.RegisterCallbackSync(QueueReply, 0);
  net.RegisterCallbackSync(Record, 1);
  net.QueuePacket(3, 0, "", 0);
  net.DeliverCPackets();
  EXPECT_EQ(s_received, (std::vector<Received>{{3, 0, "asked"}}));
  net.DeliverCPackets();
  // The first delivery took only what was queued when it began. Had it gone on to the reply, the
  // check before this one would have seen two entries.
  EXPECT_EQ(s_received, (std::vector<Received>{{3, 0, "asked"}, {3, 1, "reply"}}));
}

TEST_F(VellNetTest, PacketsQueuedFromOtherThreadsAreAllDelivered) {
  net.RegisterCallbackSync(Record, 1);
  std::vector<std::thread> threads;
  for (uint64_t sender = 1; sender <= 4; ++sender)
    threads.emplace_back([this, sender] {
      for (int i = 0; i < 100; ++i) net.QueuePacket(sender, 1, "p", 1);
    });
  // Joining first means that nothing is still being queued when delivery starts, so one call must
  // hand over 4 x 100 = 400 packets. s_received needs no lock, because sync callbacks run on the
  // thread that calls DeliverCPackets.
  for (std::thread& thread : threads) thread.join();
  net.DeliverCPackets();
  EXPECT_EQ(s_received.size(), 400u);
}

TEST_F(VellNetTest, RefusesAPayloadItCannotCopy) {
  EXPECT_FALSE(net.QueuePacket(1, 1, "x", -1));
  // A null payload is refused only with a non-zero length; with length 0 it is accepted, as the
  // arrival order test shows.
  EXPECT_FALSE(net.QueuePacket(1, 1, nullptr, 4));
  net.RegisterCallbackSync(Record, 1);
  net.DeliverCPackets();
  EXPECT_TRUE(s_received.empty());
}

TEST_F(VellNetTest, SendsGoToTheInstalledTransportAndFailWithoutOne) {
  const uint64_t ids[] = {4, 2, 9};
  EXPECT_FALSE(net.SendPacketToClient(4, 1, "x", 1, 0)) << "no transport yet";
  RecordingTransport transport;
  // SetTransport returns the transport it replaces, which is null the first time.
  EXPECT_EQ(net.SetTransport(&transport), nullptr);
  EXPECT_TRUE(net.SendPacketToClient(4, 11, "one", 3, 0));
  EXPECT_TRUE(net.SendPacketToClientList(ids, 3, 12, "all", 3, 5));
  EXPECT_FALSE(net.SendPacketToClientList(ids, 0, 12, "none", 4, 0)) << "an empty list";
  EXPECT_FALSE(net.SendPacketToClient(4, 1, nullptr, 2, 0)) << "a missing payload";
  transport.answer = false;
  EXPECT_FALSE(net.SendPacketToClient(2, 13, "", 0, 0)) << "the transport's answer";
  // Of the five sends made since the transport was installed, the empty list and the missing
  // payload are refused before reaching it. The last send is recorded although the transport
  // answers false.
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0], std::make_tuple(std::vector<uint64_t>{4}, 11, "one", 0));
  EXPECT_EQ(transport.sent[1], std::make_tuple(std::vector<uint64_t>{4, 2, 9}, 12, "all", 5));
  EXPECT_EQ(transport.sent[2], std::make_tuple(std::vector<uint64_t>{2}, 13, "", 0));
  // The fixture's net outlives this local transport, so the pointer is taken out before the test
  // ends.
  EXPECT_EQ(net.SetTransport(nullptr), &transport);
}

}  // namespace
