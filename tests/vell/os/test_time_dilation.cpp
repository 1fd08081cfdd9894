// Time dilation on an injected clock, without an interpreter: receiver steering, detach and
// rebase listeners, hostile payload values, then the master's load rule with its bases and
// messages. The master tests come last: a node that became master stays one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "EmbeddedTestClock.h"
#include "net/VellNet.h"
#include "os/VellOS.h"

namespace {

class FakeClockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FakeClock::Install();
    VellOSInstance();
  }
};
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new FakeClockEnvironment);

constexpr int64_t kSecond = 10'000'000;

struct RecordingTransport : IVellNetTransport {
  struct Sent {
    std::vector<uint64_t> clients;
    int32_t key;
    std::vector<char> payload;
  };
  std::vector<Sent> sent;
  bool SendPacket(const uint64_t* ids, int32_t count, int32_t key, const char* payload,
                  int32_t length, int32_t) override {
    sent.push_back({{ids, ids + count}, key, {payload, payload + length}});
    return true;
  }
};

// One frame of fake time: the frame's time values, then (on a master) the master's tick.
void Frame(int64_t ms, bool loaded = false) {
  FakeClock::AdvanceMs(ms);
  int64_t now;
  float delta;
  VellOS& os = VellOSInstance();
  os.ComputeTimeValues(now, delta);
  os.TickSimDilationMaster(loaded);
}

void Receive(uint64_t sender, int32_t key, const VellSimClockPayload& payload) {
  uint8_t buffer[kVellSimClockBufferSize];
  const int32_t length = VellPackSimClock(payload, buffer);
  VellOSInstance().TimeDilation().Receive(sender, key, reinterpret_cast<const char*>(buffer),
                                          length);
}

void Detach(uint64_t sender) {
  const char zero = 0;
  VellOSInstance().TimeDilation().Receive(sender, VellSimClockMessageKeys().detach, &zero, 1);
}

// Where the master's clock stands now for a receiver with the current base.
int64_t Target() {
  const VellOS& os = VellOSInstance();
  const VellTimeDilationState& state = os.TimeDilation().State();
  return static_cast<int64_t>(static_cast<double>(os.wallclockTime - state.wallBase) *
                              os.desiredSimDilation) +
         state.simBase;
}

struct SteeringCase {
  const char* name;
  double offsetSeconds;  // how far the receiver starts behind (+) or ahead (-) of the master
  double firstDilation;  // after the first 100 ms frame, at desired dilation 0.5
};

TEST(TimeDilationReceiver, SteersAQuarterOfTheErrorPerSecondWithinItsBounds) {
  const SteeringCase cases[] = {
      {"in step", 0.0, 0.5},
      {"a second behind", 1.0, 0.5 + 0.25},
      {"a second ahead", -1.0, 0.5 - 0.25},
      {"far behind: at most twice the desired", 10.0, 1.0},
      {"far ahead: stands still", -10.0, 0.0},
  };
  uint64_t sender = 100;
  for (const SteeringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Frame(100);
    VellOS& os = VellOSInstance();
    const int64_t wall = os.wallclockTime;
    // The base lies offset / 0.5 before now: the master's clock is offset ahead of sim.
    const int64_t sim = 50 * kSecond * 1000;
    Receive(++sender, VellSimClockMessageKeys().init,
            {sim, 0.5, wall - static_cast<int64_t>(c.offsetSeconds / 0.5 * kSecond)});
    EXPECT_EQ(os.simTime, sim);
    EXPECT_EQ(os.TimeDilation().State().masterId, sender);
    Frame(100);
    // The error seen after the frame's projected advance, a quarter of it per second.
    EXPECT_NEAR(os.simDilation, c.firstDilation, 0.0126) << "error in the frame's projection";
    for (int i = 0; i < 600; ++i) Frame(100);
    EXPECT_LT(std::llabs(os.simTime - Target()), kSecond / 1000) << "converged after a minute";
    EXPECT_NEAR(os.simDilation, 0.5, 1e-3);
  }
}

TEST(TimeDilationReceiver, ADetachResetsTheDilationAndKeepsTheSimTimeRunning) {
  VellOS& os = VellOSInstance();
  Frame(100);
  Receive(200, VellSimClockMessageKeys().init, {77 * kSecond, 0.5, os.wallclockTime});
  for (int i = 0; i < 10; ++i) Frame(100);
  Detach(201);  // not the master: tossed
  EXPECT_EQ(os.TimeDilation().State().masterId, 200u);
  const int64_t before = os.simTime;
  Detach(200);
  EXPECT_EQ(os.TimeDilation().State().masterId, 0u);
  EXPECT_EQ(os.simDilation, 1.0);
  EXPECT_EQ(os.desiredSimDilation, 1.0);
  EXPECT_EQ(os.simTime, before) << "the detach itself moves nothing";
  const int64_t wall = os.wallclockTime;
  for (int i = 0; i < 10; ++i) Frame(100);
  EXPECT_NEAR(static_cast<double>(os.simTime - before),
              static_cast<double>(os.wallclockTime - wall), 10.0)
      << "runs on at dilation 1 from where it was";
}

struct RecordingListener : IVellSimClockRebaseListener {
  std::vector<std::pair<int64_t, int64_t>> calls;
  void OnSimClockRebase(int64_t oldSimTime, int64_t newSimTime) override {
    calls.emplace_back(oldSimTime, newSimTime);
  }
};

TEST(TimeDilationReceiver, RebaseListenersHearEveryInitOnceUntilRemoved) {
  VellOS& os = VellOSInstance();
  RecordingListener listener;
  os.AddSimClockRebaseListener(&listener);
  os.AddSimClockRebaseListener(&listener);  // already present
  Frame(100);
  const int64_t old = os.simTime;
  Receive(300, VellSimClockMessageKeys().init, {5 * kSecond, 1.0, os.wallclockTime});
  ASSERT_EQ(listener.calls.size(), 1u);
  EXPECT_EQ(listener.calls[0], std::make_pair(old, 5 * kSecond));
  os.RemoveSimClockRebaseListener(&listener);
  Receive(301, VellSimClockMessageKeys().init, {6 * kSecond, 1.0, os.wallclockTime});
  EXPECT_EQ(listener.calls.size(), 1u);
}

struct HostileCase {
  const char* name;
  VellSimClockPayload payload;
  bool kept;  // an update the receiver queues
};

TEST(TimeDilationReceiver, ExtremeAndBadValuesNeitherOverflowNorChangeState) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  VellOS& os = VellOSInstance();
  Frame(100);
  Receive(400, VellSimClockMessageKeys().init, {kMin, 2.0, kMin});
  for (int i = 0; i < 3; ++i) Frame(100);  // steering against a base at the far past
  Receive(400, VellSimClockMessageKeys().init, {kMax, 1.0, kMax});
  for (int i = 0; i < 3; ++i) Frame(100);
  Receive(401, VellSimClockMessageKeys().init, {0, 1.0, os.wallclockTime});
  const HostileCase cases[] = {
      {"NaN dilation", {1, nan, kMax}, false},
      {"infinite dilation", {1, inf, kMax}, false},
      {"negative dilation", {1, -0.5, kMax}, false},
      {"a far future base", {kMax, 3.0, kMax}, true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t queued = os.TimeDilation().State().syncBases.size();
    Receive(401, VellSimClockMessageKeys().update, c.payload);
    EXPECT_EQ(os.TimeDilation().State().syncBases.size(), queued + (c.kept ? 1 : 0));
  }
  const char truncated[] = {0x0f};
  os.TimeDilation().Receive(401, VellSimClockMessageKeys().init, truncated, 1);
  EXPECT_EQ(os.TimeDilation().State().masterId, 401u) << "an unreadable init changes nothing";
  Detach(401);
}

// The master: continuous load slows the clock by 0.8254 a change, each change decided 10 s
// into the load and applied 2 s later; idleness speeds it up by 1.059254 after 2 s.
struct Change {
  double atSeconds;  // since the phase table began
  double dilation;
};

std::vector<Change> RunPhases(std::initializer_list<std::pair<double, bool>> phases) {
  VellOS& os = VellOSInstance();
  std::vector<Change> changes;
  const int64_t start = os.wallclockTime;
  double dilation = os.simDilation;
  int64_t lastSim = os.simTime, lastWall = os.wallclockTime;
  for (const auto& [seconds, loaded] : phases) {
    for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
      Frame(100, loaded);
      // The master's sim clock never jumps at a base: it advances by the frame at its rate.
      const double advanced = static_cast<double>(os.simTime - lastSim);
      EXPECT_GE(advanced, 0.0);
      EXPECT_LE(advanced, static_cast<double>(os.wallclockTime - lastWall) * 1.0 + 2.0);
      lastSim = os.simTime;
      lastWall = os.wallclockTime;
      if (os.simDilation != dilation) {
        dilation = os.simDilation;
        changes.push_back({static_cast<double>(os.wallclockTime - start) / kSecond, dilation});
      }
    }
  }
  return changes;
}

void ExpectChanges(const std::vector<Change>& got, const std::vector<Change>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(got[i].atSeconds, want[i].atSeconds, 0.15);
    EXPECT_DOUBLE_EQ(got[i].dilation, want[i].dilation);
  }
}

TEST(TimeDilationMaster, LoadSlowsTheClockStepwiseToTheMinimumAndIdlenessRestoresIt) {
  VellOS& os = VellOSInstance();
  RecordingTransport transport;
  VeNet->SetTransport(&transport);
  Frame(100);
  os.TimeDilation().EnableSimDilation(0);
  EXPECT_TRUE(os.TimeDilation().State().master);
  os.minSimDilation = 0.6;
  Frame(100, false);  // the idle mark: now

  const double d1 = 1.0 * 0.8254, d2 = d1 * 0.8254;
  ExpectChanges(RunPhases({{40.0, true}}), {{12.2, d1}, {22.3, d2}, {32.4, 0.6}});
  EXPECT_TRUE(transport.sent.empty()) << "no clients, but the bases were queued and applied";

  const uint64_t clients[] = {9, 4};
  for (uint64_t id : clients) os.TimeDilation().RegisterClientID(id);
  ASSERT_EQ(transport.sent.size(), 2u) << "an init to each new client";
  transport.sent.clear();

  // Idle for 2 s decides the first rise, applied 2 s later; from then on every applied base
  // is 2 s past the last decision, so the next is decided in the same frame.
  std::vector<Change> rises;
  for (double d = 0.6 * 1.059254, at = 4.2;; d *= 1.059254, at += 2.1) {
    rises.push_back({at, std::min(d, 1.0)});
    if (d >= 1.0) break;
  }
  const auto changes = RunPhases({{30.0, false}});
  ExpectChanges(changes, rises);
  ASSERT_EQ(transport.sent.size(), changes.size()) << "one list send per change";
  for (const RecordingTransport::Sent& sent : transport.sent) {
    EXPECT_EQ(sent.clients, (std::vector<uint64_t>{4, 9})) << "all clients in one call";
    EXPECT_EQ(sent.key, VellSimClockMessageKeys().update);
  }
  VellSimClockPayload last;
  ASSERT_TRUE(VellUnpackSimClock(transport.sent.back().payload.data(),
                                 static_cast<int32_t>(transport.sent.back().payload.size()),
                                 &last));
  EXPECT_EQ(last.dilation, 1.0);
  EXPECT_EQ(last.wallclockTime, os.TimeDilation().State().wallBase);
  EXPECT_EQ(last.simTime, os.TimeDilation().State().simBase);
  VeNet->SetTransport(nullptr);
}

}  // namespace
