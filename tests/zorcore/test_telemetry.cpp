/*
 * Runs the telemetry client against a plug-in that records the calls it receives, then checks the
 * recordings and the log. A test sets the library path, primes or starts telemetry, does something
 * that should be reported, and filters the recorded events by kind of call. The fixture clears the
 * recording before a test and stops telemetry after it, because the connection, the plug-in and
 * the captured log are shared by the whole process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "FakeTelemetry.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorMutex.h"
#include "ZorStatistics.h"
#include "ZorTelemetry.h"

namespace {

using testing::Contains;
using testing::HasSubstr;

// Guards s_logLines, which the listener appends to on whatever thread logs.
std::mutex s_logMutex;
// Lines are kept for the whole run and not cleared between tests. The exact counts in the first
// test therefore need it to run before others that load the library in the same process.
std::vector<std::string> s_logLines;

// Keeps everything from the Telemetry channel, but other channels only from warnings up. The type
// goes in front as a number, as in "0 Loading Telemetry library".
void CaptureLog(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char* text) {
  if (channel.object == std::string("Telemetry") || type >= ZOR::LOGTYPE_WARN) {
    std::lock_guard lock(s_logMutex);
    s_logLines.push_back(std::to_string(type) + " " + text);
  }
}

// Returns a copy, so the caller can search it without holding the lock.
std::vector<std::string> Log() {
  std::lock_guard lock(s_logMutex);
  return s_logLines;
}

// Loads the recording plug-in itself (the same handle the library gets later), to reach its
// controls and recordings.
class FakeTelemetry {
 public:
  FakeTelemetry() {
    m_handle = dlopen(VELL_FAKE_TELEMETRY_PATH, RTLD_NOW | RTLD_LOCAL);
    // With no handle the function pointers stay null, which Loaded reports.
    if (m_handle == nullptr) return;
    m_reset = reinterpret_cast<FakeTelemetryResetFunc>(dlsym(m_handle, "FakeTelemetryReset"));
    m_count = reinterpret_cast<FakeTelemetryCountFunc>(dlsym(m_handle, "FakeTelemetryCount"));
    m_eventAt = reinterpret_cast<FakeTelemetryEventAtFunc>(dlsym(m_handle, "FakeTelemetryEventAt"));
  }
  // Must hold before the other methods are used, since they call through the pointers without a
  // check.
  bool Loaded() const { return m_reset && m_count && m_eventAt; }
  // Empties the recording and sets the code that the next startup returns; anything but 0 makes it
  // fail.
  void Reset(int32_t startupResult = 0) { m_reset(startupResult); }
  // Copies the events of one kind, in the order they were recorded, so a later Reset does not
  // touch the result.
  std::vector<FakeTelemetryEvent> Events(FakeTelemetryCall call) const {
    std::vector<FakeTelemetryEvent> events;
    for (uint32_t i = 0; i < m_count(); ++i) {
      if (m_eventAt(i)->call == call) events.push_back(*m_eventAt(i));
    }
    return events;
  }
  std::vector<std::string> Texts(FakeTelemetryCall call) const {
    std::vector<std::string> texts;
    for (const auto& event : Events(call)) texts.emplace_back(event.text);
    return texts;
  }

 private:
  void* m_handle = nullptr;
  FakeTelemetryResetFunc m_reset = nullptr;
  FakeTelemetryCountFunc m_count = nullptr;
  FakeTelemetryEventAtFunc m_eventAt = nullptr;
};

class TelemetryTest : public testing::Test {
 protected:
  void SetUp() override {
    ZOR::RegisterLogListener(CaptureLog, 0, true, 1);
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(m_fake.Loaded()) << dlerror();
    m_fake.Reset();
    // The process id keeps test processes running side by side from sharing a capture file.
    m_capture = testing::TempDir() + "capture_" + std::to_string(getpid()) + ".tm";
  }
  void TearDown() override {
    // Also covers a test that an ASSERT ended while still connected. It comes before the listener
    // is removed and the file deleted.
    ZorStopTelemetry();
    ZOR::UnregisterLogListener(CaptureLog);
    unlink(m_capture.c_str());
  }
  bool StartCapture() {
    // The path has to be set first, because starting is what loads the library.
    ZorSetTelemetryLibraryPath(VELL_FAKE_TELEMETRY_PATH);
    return ZorStartTelemetry(m_capture.c_str(), kZorTelemetryModeFile);
  }

  FakeTelemetry m_fake;
  std::string m_capture;
};

TEST(TelemetryWithoutLibrary, StartFailsWithCodeThreeAndLaterCallsTryAgain) {
  ZOR::RegisterLogListener(CaptureLog, 0, true, 1);
  // No path, a bare name (never searched for), a missing file, a library without the table.
  const char* paths[] = {nullptr, "libvell_fake_telemetry.so", "/nonexistent/tm.so",
                         "/lib/x86_64-linux-gnu/libm.so.6"};
  for (const char* path : paths) {
    ZorSetTelemetryLibraryPath(path);
    EXPECT_FALSE(ZorStartTelemetry("localhost", 0)) << (path ? path : "no path");
  }
  EXPECT_FALSE(ZorTelemetryIsLoaded());
  EXPECT_FALSE(ZorTelemetryIsConnected());
  auto log = Log();
  // Four paths give four load attempts and four failures, so an earlier failure is not remembered
  // as final.
  EXPECT_EQ(std::count(log.begin(), log.end(), "0 Loading Telemetry library"), 4);
  EXPECT_EQ(std::count(log.begin(), log.end(), "3 Failed to initialize Telemetry - 3"), 4);
  EXPECT_THAT(
      log,
      Contains(
          "2 Telemetry library '/lib/x86_64-linux-gnu/libm.so.6' offers no usable tmGetApi table"));
  ZorTelemetryTick();  // harmless without a library
  ZorStopTelemetry();
  ZOR::UnregisterLogListener(CaptureLog);
}

TEST_F(TelemetryTest, FailedStartupIsRetriedByTheNextPrime) {
  ZorSetTelemetryLibraryPath(VELL_FAKE_TELEMETRY_PATH);
  // Makes the plug-in refuse to start with code 7, which must turn up in the log line.
  m_fake.Reset(7);
  EXPECT_FALSE(ZorPrimeTelemetry());
  EXPECT_FALSE(ZorTelemetryIsLoaded());  // hooks never reach a library that did not start
  EXPECT_THAT(Log(), Contains("3 Failed to initialize Telemetry - 7"));
  m_fake.Reset(0);
  EXPECT_TRUE(ZorPrimeTelemetry());
  EXPECT_TRUE(ZorTelemetryIsLoaded());
  EXPECT_THAT(Log(), Contains("0 Telemetry successfully loaded"));
  // Priming again succeeds without a second startup: the recording since the last Reset holds one.
  EXPECT_TRUE(ZorPrimeTelemetry());
  EXPECT_EQ(m_fake.Events(FakeTelemetryCall::startup).size(), 1u);
}

TEST_F(TelemetryTest, FailedOpenClosesAndWarns) {
  ZorSetTelemetryLibraryPath(VELL_FAKE_TELEMETRY_PATH);
  EXPECT_FALSE(ZorStartTelemetry("unreachable", 0));
  EXPECT_FALSE(ZorTelemetryIsConnected());
  EXPECT_THAT(Log(), Contains("2 Failed to connect to Telemetry server 'unreachable' (2)"));
  auto opens = m_fake.Events(FakeTelemetryCall::open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].number, 4719u);
  EXPECT_EQ(opens[0].kind, 0);
  // An open that fails is still paired with one close.
  EXPECT_EQ(m_fake.Events(FakeTelemetryCall::close).size(), 1u);
}

TEST_F(TelemetryTest, FailedCaptureWriteWarnsWithTheFileName) {
  ZorSetTelemetryLibraryPath(VELL_FAKE_TELEMETRY_PATH);
  // In file mode the warning names the file, where the server mode names the host.
  EXPECT_FALSE(ZorStartTelemetry("/nonexistent-dir/capture.tm", kZorTelemetryModeFile));
  EXPECT_THAT(Log(), Contains("2 Failed writing data to '/nonexistent-dir/capture.tm' (5)"));
  EXPECT_FALSE(ZorTelemetryIsConnected());
}

struct HandlerCalls {
  std::vector<int> events;
};

// userData says which HandlerCalls to fill, so the same function can be registered twice and told
// apart.
void RecordEvent(ZorTelemetryEvent event, void* userData) {
  static_cast<HandlerCalls*>(userData)->events.push_back(event);
}

TEST_F(TelemetryTest, ConnectionAnnouncesNamesAndTellsHandlers) {
  // Created before there is a connection, so its name has to be kept and sent once one opens.
  ZorMutex early("Early", "m_lock");
  { ZorMutex gone("Gone", "m_destroyed"); }  // leaves the names with its destructor
  char threadName[] = "worker one";
  ZorRegisterThread(4242, threadName);
  threadName[0] = 'X';  // the name was copied
  HandlerCalls before, during;
  ZorRegisterTelemetryEventHandler(RecordEvent, &before);
  // Registering while disconnected calls nothing.
  EXPECT_TRUE(before.events.empty());

  ASSERT_TRUE(StartCapture());
  EXPECT_TRUE(ZorTelemetryIsConnected());
  // Connecting already counts as the first tick.
  EXPECT_EQ(ZorTelemetryGetTickCount(), 1u);
  EXPECT_EQ(before.events, std::vector<int>{ZorTelemetryConnected});
  auto locks = m_fake.Events(FakeTelemetryCall::nameLock);
  // Searched by address, since other mutexes in the process may be announced too.
  auto named =
      std::find_if(locks.begin(), locks.end(), [&](const auto& e) { return e.object == &early; });
  ASSERT_NE(named, locks.end());
  EXPECT_STREQ(named->text, "Early/m_lock");
  EXPECT_THAT(m_fake.Texts(FakeTelemetryCall::nameThread), Contains("worker one"));
  EXPECT_THAT(m_fake.Texts(FakeTelemetryCall::nameLock),
              testing::Not(Contains("Gone/m_destroyed")));
  auto log = Log();
  EXPECT_THAT(log, Contains("0 Registering mutex 'Early/m_lock' with Telemetry"));
  EXPECT_THAT(log, Contains("0 Registering thread 'worker one' with Telemetry"));
  EXPECT_THAT(log, Contains("1 Saving Telemetry data to '" + m_capture + "'"));

  // Registered while connected: told at once; names registered now are sent at once.
  ZorRegisterTelemetryEventHandler(RecordEvent, &during);
  EXPECT_EQ(during.events, std::vector<int>{ZorTelemetryConnected});
  ZorMutex late("Late", "m_other");
  EXPECT_THAT(m_fake.Texts(FakeTelemetryCall::nameLock), Contains("Late/m_other"));

  ZorTelemetryTick();
  EXPECT_EQ(ZorTelemetryGetTickCount(), 2u);
  // The count is 2 but the library saw one tick, because the one counted on connecting is not
  // passed on as a tick call.
  EXPECT_EQ(m_fake.Events(FakeTelemetryCall::tick).size(), 1u);

  // Taken out before the stop, so this handler must not hear of the disconnection while the other
  // one does.
  ZorUnregisterTelemetryEventHandler(RecordEvent, &during);
  ZorStopTelemetry();
  EXPECT_FALSE(ZorTelemetryIsConnected());
  EXPECT_EQ(before.events, (std::vector<int>{ZorTelemetryConnected, ZorTelemetryDisconnected}));
  EXPECT_EQ(during.events, std::vector<int>{ZorTelemetryConnected});
  EXPECT_THAT(Log(), Contains("0 Closing Telemetry connection"));
  EXPECT_EQ(m_fake.Events(FakeTelemetryCall::close).size(), 1u);
  // The registration points to a local variable and must end before that goes out of scope.
  ZorUnregisterTelemetryEventHandler(RecordEvent, &before);
}

TEST_F(TelemetryTest, LogMessagesAreForwardedWhileConnected) {
  static ZorLogChannel_t channel{"vell", "Forward"};
  ZOR::LogFuncChannel(channel, ZOR::LOGTYPE_WARN, 0, "before %d", 1);
  ASSERT_TRUE(StartCapture());
  struct Case {
    ZOR::LogType type;
    int32_t kind;
  };
  for (Case c : {Case{ZOR::LOGTYPE_INFO, 1}, Case{ZOR::LOGTYPE_NOTICE, 0x1001},
                 Case{ZOR::LOGTYPE_WARN, 2}, Case{ZOR::LOGTYPE_ERR, 4}}) {
    // Cleared for each log type, so the single message found belongs to the call just made.
    m_fake.Reset();
    ZOR::LogFuncChannel(channel, c.type, 0, "level %d", static_cast<int>(c.type));
    auto messages = m_fake.Events(FakeTelemetryCall::message);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, c.kind);
    EXPECT_EQ(std::string(messages[0].text), "vell/Forward: level " + std::to_string(c.type));
  }
  ZorStopTelemetry();
  // Logging goes on after the stop, but nothing may reach the plug-in.
  m_fake.Reset();
  ZOR::LogFuncChannel(channel, ZOR::LOGTYPE_WARN, 0, "after");
  EXPECT_TRUE(m_fake.Events(FakeTelemetryCall::message).empty());
}

// With the plug-in loaded, the core's hooks reach it as the right events.
TEST_F(TelemetryTest, AllocationLockAndStatisticsShowUpAsEvents) {
  ASSERT_TRUE(StartCapture());
  // Drops what was recorded while connecting, leaving only events from the steps below.
  m_fake.Reset();

  void* block = ZORMallocWithTracking(96, "Test/telemetryBlock", "test_telemetry", 7);
  ASSERT_NE(block, nullptr);
  ZORFreeWithTracking(block);
  auto allocs = m_fake.Events(FakeTelemetryCall::alloc);
  // Other code may allocate in the meantime, so the block is found by its address. After the free,
  // the pointer is only compared and not followed.
  auto tagged =
      std::find_if(allocs.begin(), allocs.end(), [&](const auto& e) { return e.object == block; });
  ASSERT_NE(tagged, allocs.end());
  EXPECT_EQ(tagged->number, 96u);
  EXPECT_STREQ(tagged->text, "Test/telemetryBlock");
  auto frees = m_fake.Events(FakeTelemetryCall::free);
  EXPECT_TRUE(
      std::any_of(frees.begin(), frees.end(), [&](const auto& e) { return e.object == block; }));

  ZorMutex mutex("Test", "m_mutex");
  m_fake.Reset();
  mutex.Lock();
  mutex.Unlock();
  std::vector<FakeTelemetryCall> lockCalls;
  // Gathered kind by kind, so the comparison shows that this mutex caused exactly one call of each
  // kind; it does not compare their order in time.
  for (auto call : {FakeTelemetryCall::lockTry, FakeTelemetryCall::lockAcquired,
                    FakeTelemetryCall::lockReleased}) {
    for (const auto& event : m_fake.Events(call)) {
      if (event.object == &mutex) lockCalls.push_back(call);
    }
  }
  EXPECT_EQ(lockCalls, (std::vector<FakeTelemetryCall>{FakeTelemetryCall::lockTry,
                                                       FakeTelemetryCall::lockAcquired,
                                                       FakeTelemetryCall::lockReleased}));

  ZorStaticStatisticsEntry frameTime("Test/frameTime", true, ZorStatisticsType_t::time, "");
  ZorStaticStatisticsEntry bytes("Test/bytes", false, ZorStatisticsType_t::memory, "");
  ZorStaticStatisticsEntry calls("Test/calls", false, ZorStatisticsType_t::counterHigh, "");
  // Times are plotted in milliseconds: 0.0125 s must arrive as 12.5. Memory and counter values
  // arrive unchanged.
  frameTime.Add(0.0125);
  bytes.Set(4096u);
  calls.Inc();
  m_fake.Reset();
  // Update is what sends the plots, so the values have to be set before it.
  ZorStatistics::Update();
  auto plots = m_fake.Events(FakeTelemetryCall::plot);
  struct Expected {
    const char* name;
    int32_t kind;
    float value;
  };
  for (Expected e : {Expected{"Test/frameTime", 7, 12.5f}, Expected{"Test/bytes", 1, 4096.0f},
                     Expected{"Test/calls", 3, 1.0f}}) {
    // Other registered entries may be plotted as well, so each one is looked up by name.
    auto plot = std::find_if(plots.begin(), plots.end(),
                             [&](const auto& p) { return p.text == std::string(e.name); });
    ASSERT_NE(plot, plots.end()) << e.name;
    EXPECT_EQ(plot->kind, e.kind) << e.name;
    EXPECT_FLOAT_EQ(plot->value, e.value) << e.name;
  }
}

// Zones, time spans and the capture mask are called by other services straight through the
// published table: once primed, each call reaches the library with its arguments.
TEST_F(TelemetryTest, ZonesAndTimeSpansReachTheLibraryThroughTheTable) {
  ASSERT_TRUE(StartCapture());
  m_fake.Reset();
  // The table is reached through an atomic pointer, which must be set once telemetry has started.
  ZorTelemetryApi* api = g_zorTelemetryApi.load();
  ASSERT_NE(api, nullptr);
  static uint32_t site = 0;
  static uint32_t labelSite = 0;
  api->setCaptureMask(kZorTelemetryCapturePython | kZorTelemetryCaptureNative);
  // Name and arguments are formatted as with printf, so the recorded zone reads "VellOS::PumpOS".
  api->enterZone(kZorTelemetryCaptureNative, 0, __FILE__, &site, __LINE__, "%s::%s", "VellOS",
                 "PumpOS");
  api->message(kZorTelemetryCaptureNative, 32, __FILE__, &site, __LINE__, " (%d)", 3);
  api->leaveZone(kZorTelemetryCaptureNative);
  api->beginTimeSpan(kZorTelemetryCapturePython, -42, 0, __FILE__, &site, __LINE__, "load",
                     &labelSite);
  api->endTimeSpan(kZorTelemetryCapturePython, -42, 0, __FILE__, &site, __LINE__);

  EXPECT_EQ(m_fake.Texts(FakeTelemetryCall::enterZone), std::vector<std::string>{"VellOS::PumpOS"});
  auto messages = m_fake.Events(FakeTelemetryCall::message);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, 32);
  EXPECT_STREQ(messages[0].text, " (3)");
  auto masks = m_fake.Events(FakeTelemetryCall::setCaptureMask);
  ASSERT_EQ(masks.size(), 1u);
  // The Python and native flags combined.
  EXPECT_EQ(masks[0].number, 3u);
  auto leaves = m_fake.Events(FakeTelemetryCall::leaveZone);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].number, kZorTelemetryCaptureNative);
  auto begins = m_fake.Events(FakeTelemetryCall::beginTimeSpan);
  auto ends = m_fake.Events(FakeTelemetryCall::endTimeSpan);
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  // The event keeps the id as an unsigned number; casting it back to signed restores -42.
  EXPECT_EQ(static_cast<int64_t>(begins[0].number), -42);
  EXPECT_STREQ(begins[0].text, "load");
  EXPECT_EQ(static_cast<int64_t>(ends[0].number), -42);
}

}  // namespace
