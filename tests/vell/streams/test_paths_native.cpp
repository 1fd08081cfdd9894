// The paths singleton from native code: the language variant, refusal reports, and resolution
// on worker threads while the main thread swaps search paths and file systems.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "IVellPaths.h"
#include "VellResPath.h"
#include "ZorLog.h"
#include "stream_test_support.h"
#include "streams/VellPaths.h"

namespace fs = std::filesystem;

namespace {

// Exercises the paths singleton against real files in a temporary directory that is mapped to
// "res" for the length of each test. Results come back three ways: through the text of the file
// that Open picks, through a count of logged warnings, and through the physical path that
// ResolvePath returns. The search paths and the language source belong to the process, not the
// fixture, so each test has to leave them as it found them.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModuleClassesOnce();
    ASSERT_TRUE(VellInitializePaths());
    // The process id keeps two test runs on one machine out of each other's files.
    m_root = fs::temp_directory_path() / ("vell-paths-" + std::to_string(::getpid()));
    fs::create_directories(m_root / "ui");
    // The text of each file names its variant, so reading it back tells which one was opened.
    Write("ui/logo.png", "english");
    Write("ui/logo.DE.png", "german");
    Write("ui/only.png", "only english");
    VePaths->SetSearchPath("res", m_root.wstring().c_str());
  }
  void TearDown() override {
    VePaths->SetSearchPath("res", nullptr);
    VellSetLanguageIdSource(nullptr);
    fs::remove_all(m_root);
  }
  void Write(const char* name, const char* text) { std::ofstream(m_root / name) << text; }
  std::string ReadOpened(const wchar_t* path) {
    IVellStream* stream = nullptr;
    if (!VePaths->Open(path, &stream)) return "<none>";
    char buffer[64];
    const int32_t got = stream->Read(buffer, sizeof buffer);
    stream->Unlock();
    return std::string(buffer, got > 0 ? got : 0);
  }

  fs::path m_root;
};

std::wstring German() {
  return L"DE";
}

TEST_F(PathsTest, TheLanguageVariantIsOpenedWhenAnyFileSystemHasIt) {
  EXPECT_EQ(ReadOpened(L"res:/ui/logo.png"), "english");
  VellSetLanguageIdSource(&German);
  EXPECT_EQ(ReadOpened(L"res:/ui/logo.png"), "german");
  // There is no only.DE.png, so the lookup falls back to the path as given.
  EXPECT_EQ(ReadOpened(L"res:/ui/only.png"), "only english");
  // No logo.EN.png exists on disk: the EN marker is taken out of the path and the plain file
  // opens, with no German lookup after it.
  EXPECT_EQ(ReadOpened(L"res:/ui/logo.EN.png"), "english");
  // "cache" points at the same directory, so logo.DE.png is within reach and only the prefix can
  // explain the English result.
  VePaths->SetSearchPath("cache", m_root.wstring().c_str());
  EXPECT_EQ(ReadOpened(L"cache:/ui/logo.png"), "english");  // no lookup for other prefixes
  VePaths->SetSearchPath("cache", nullptr);
  IVellStream* stream = nullptr;
  EXPECT_FALSE(VePaths->Open(L"res:/ui/logo.png", nullptr));
  EXPECT_EQ(stream, nullptr);
}

std::atomic<int> s_warnings{0};
// The filter on the channel keeps warnings from other parts of the program out of the exact counts
// below.
void CountWarnings(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char*) {
  if (type == ZOR::LOGTYPE_WARN && std::strcmp(channel.object, "VellResFileSystemLocal") == 0)
    ++s_warnings;
}

TEST_F(PathsTest, ARefusedPathIsReportedOnceByEachOperation) {
  ZOR::RegisterLogListener(&CountWarnings, ZOR::LOGTYPE_WARN, true, 0);
  // The first ".." cancels "ui" and the second would climb above the root, which is what gets the
  // path refused.
  const std::wstring hostile = L"res:/ui/../../x";
  // Zeroing the count before each operation makes the returned number that operation's own.
  const auto once = [](auto&& operation) {
    s_warnings = 0;
    operation();
    return s_warnings.load();
  };
  EXPECT_EQ(once([&] { EXPECT_FALSE(VePaths->FileExists(hostile)); }), 1);
  EXPECT_EQ(once([&] { EXPECT_EQ(VePaths->ResolvePath(hostile), L""); }), 1);
  EXPECT_EQ(once([&] { EXPECT_EQ(VePaths->ResolvePathForWriting(hostile), L""); }), 1);
  IVellStream* stream = nullptr;
  EXPECT_EQ(once([&] { EXPECT_FALSE(VePaths->Open(hostile.c_str(), &stream)); }), 1);
  EXPECT_EQ(once([&] { EXPECT_TRUE(VePaths->FileExists(L"res:/ui/../ui/logo.png")); }), 0);
  ZOR::UnregisterLogListener(&CountWarnings);
}

TEST_F(PathsTest, WorkersResolveWhileTheMainThreadSwapsSearchPathsAndFileSystems) {
  auto* paths = static_cast<VellPaths*>(VePaths);
  const std::wstring root = m_root.wstring();
  // With this root the path resolves to a ui/ui/logo.png that does not exist, so the test also
  // relies on ResolvePath answering for missing files.
  const std::wstring other = root + L"/ui";
  std::atomic<bool> done{false};
  std::atomic<long> resolved{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      while (!done.load()) {
        const std::wstring physical = VePaths->ResolvePath(L"res:/ui/logo.png");
        // Either table is fine; a torn one would give something else.
        EXPECT_TRUE(physical == root + L"/ui/logo.png" || physical == other + L"/ui/logo.png")
            << std::string(physical.begin(), physical.end());
        std::set<std::wstring> names;
        VePaths->ListDir(L"res:/ui", names);
        ++resolved;
      }
    });
  }
  for (int i = 0; i < 10000; ++i) {
    VePaths->SetSearchPath("res", (i % 2 ? other : root).c_str());
    if (i % 100 == 0) {
      // Each round adds a second "Local" before it removes the first, so one is registered at any
      // moment and the workers can resolve throughout. The second pair puts the new one in front,
      // so that is the one removed.
      ASSERT_EQ(paths->RegisterFileSystemAfterLocal("Local"), "");
      ASSERT_EQ(paths->UnregisterFileSystem("Local").first, 0);  // the first one: the original
      ASSERT_EQ(paths->RegisterFileSystemBeforeLocal("Local"), "");
      ASSERT_EQ(paths->UnregisterFileSystem("Local").first, 0);
    }
  }
  // The workers loop until they see this, so it has to come before the joins.
  done = true;
  for (std::thread& worker : workers) worker.join();
  // Without this check the test could pass with no worker having finished a single round.
  EXPECT_GT(resolved.load(), 0);
}

}  // namespace
