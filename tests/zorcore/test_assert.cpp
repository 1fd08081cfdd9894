// Assertion sites: the report hook, per-site disable, the fallback without a hook, the break.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "ZorAssert.h"
#include "ZorLog.h"

namespace {

std::vector<std::string> s_reports;
ZORAssertResult s_answer = ZOR_ASSERT_CONTINUE;

ZORAssertResult RecordingHook(int32_t reportType, const char* message) {
  s_reports.push_back(std::to_string(reportType) + "|" + message);
  return s_answer;
}

class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_reports.clear();
    m_previous = ZorAssertSetReportHook(RecordingHook);
  }
  void TearDown() override { ZorAssertSetReportHook(m_previous); }
  ZorAssertReportHook m_previous = nullptr;
};

// One site, failing on demand; the site's line is recorded for the expected text.
int s_siteLine = 0;
__attribute__((noinline)) void FailingSite(bool fail) {
  s_siteLine = __LINE__ + 1;
  ZORAssert(!fail, "mLockCount > 0", "VellWeakRef");
}

TEST_F(AssertTest, TheHookGetsTypeTwoAndTheFormattedText) {
  s_answer = ZOR_ASSERT_CONTINUE;
  ::testing::internal::CaptureStderr();
  FailingSite(true);
  const std::string debuggerOutput = ::testing::internal::GetCapturedStderr();
  const std::string text = "Assertion failed in file VellWeakRef at line " +
                           std::to_string(s_siteLine) + ":\n'mLockCount > 0'\n";
  ASSERT_EQ(s_reports.size(), 1u);
  EXPECT_EQ(s_reports[0], "2|" + text);
  // The debugger output adds the call stack from the site outwards.
  EXPECT_EQ(debuggerOutput.substr(0, text.size()), text);
  EXPECT_NE(debuggerOutput.find("FailingSite(bool) + 0x", text.size()), std::string::npos)
      << debuggerOutput;
  FailingSite(false);
  EXPECT_EQ(s_reports.size(), 1u);
}

TEST_F(AssertTest, RetryReportsAgainAndIgnoreSilencesOnlyThatSite) {
  auto secondSite = [](bool fail) { ZORAssert(!fail); };
  s_answer = ZOR_ASSERT_CONTINUE;
  FailingSite(true);
  FailingSite(true);
  EXPECT_EQ(s_reports.size(), 2u);

  s_answer = ZOR_ASSERT_IGNORE;
  FailingSite(true);
  EXPECT_EQ(s_reports.size(), 3u);
  s_answer = ZOR_ASSERT_CONTINUE;
  ::testing::internal::CaptureStderr();
  FailingSite(true);  // disabled: no hook call, no output
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s_reports.size(), 3u);

  secondSite(true);  // another site still reports, with the condition as its text
  ASSERT_EQ(s_reports.size(), 4u);
  EXPECT_NE(s_reports[3].find("'!fail'"), std::string::npos);
  EXPECT_NE(s_reports[3].find(__FILE__), std::string::npos);
}

TEST_F(AssertTest, WithoutAnAnswerTheSiteLogsAnErrorAndContinues) {
  ZorAssertSetReportHook(nullptr);
  auto site = [](int value) { ZORAssert(value == 1, "value == 1"); };
  for (int round = 0; round < 2; ++round) {  // Retry is the default answer: it reports again
    ::testing::internal::CaptureStderr();
    site(2);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("'value == 1'"), std::string::npos);
    EXPECT_NE(std::string(ZOR::GetLastLoggedError()).find("'value == 1'"), std::string::npos);
  }
  // A hook that returns "not handled" falls back the same way.
  s_answer = ZOR_ASSERT_UNHANDLED;
  ZorAssertSetReportHook(RecordingHook);
  ::testing::internal::CaptureStderr();
  site(3);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_reports.size(), 1u);
  EXPECT_NE(std::string(ZOR::GetLastLoggedError()).find("Assertion failed"), std::string::npos);
}

TEST_F(AssertTest, SetReportHookReturnsTheHookItReplaces) {
  EXPECT_EQ(ZorAssertSetReportHook(nullptr), &RecordingHook);
  EXPECT_EQ(ZorAssertSetReportHook(RecordingHook), nullptr);
}

TEST_F(AssertTest, TheConditionIsEvaluatedOnce) {
  int evaluations = 0;
  ZORAssert(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
  EXPECT_TRUE(s_reports.empty());
}

ZORAssertResult BreakHook(int32_t, const char*) {
  return ZOR_ASSERT_BREAK;
}

TEST(AssertDeathTest, BreakRaisesTheDebugTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZorAssertSetReportHook(BreakHook);
        ZORAssert(1 + 1 == 3);
      },
      ::testing::KilledBySignal(SIGTRAP), "Assertion failed");
}

}  // namespace
