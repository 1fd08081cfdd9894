// The subtree watch: what signals, re-arming, directories made after the watch began, links
// left alone, and the failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "PlatformDirectoryWatch.h"

namespace {

namespace fs = std::filesystem;

// Opens a real watch over a fresh temporary tree for each test and checks when its signal goes up
// and when it clears. The setup makes one directory under the watch and a sibling beyond it before
// the watch starts, so a new watch begins quiet. Each signal test then changes files, polls, and
// in most cases re-arms and polls again. No poll waits, so a change has to be visible as soon as
// the file call returns. The teardown closes the watch before it deletes the tree.
class DirectoryWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string must be writable, and afterwards it holds
    // the real path.
    std::string pattern = (fs::temp_directory_path() / "vell-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_top = pattern;
    fs::create_directories(m_top / "watched" / "below");
    fs::create_directories(m_top / "outside");
    int error = 0;
    m_watch = PlatformWatchDirectoryTree((m_top / "watched").string(), error);
    ASSERT_NE(m_watch, nullptr) << error;
  }
  void TearDown() override {
    PlatformCloseDirectoryWatch(m_watch);
    fs::remove_all(m_top);
  }
  void Write(const fs::path& path) { std::ofstream(path) << "x"; }
  bool Signalled() { return PlatformDirectoryWatchSignalled(m_watch); }

  fs::path m_top;
  PlatformDirectoryWatch* m_watch = nullptr;
};

TEST_F(DirectoryWatch, AChangeAnywhereBelowSignalsUntilRearmed) {
  EXPECT_FALSE(Signalled());
  for (const char* file : {"top.txt", "below/deep.txt"}) {
    Write(m_top / "watched" / file);
    EXPECT_TRUE(Signalled()) << file;
    // Polling again shows that reading the signal does not use it up; only the re-arm clears it.
    EXPECT_TRUE(Signalled()) << file;
    PlatformRearmDirectoryWatch(m_watch);
    EXPECT_FALSE(Signalled()) << file;
  }
}

TEST_F(DirectoryWatch, ADirectoryMadeLaterIsWatchedFromItsCreation) {
  // Both levels exist before the first poll, so the inner one must be found even if it was made
  // before the outer one was being watched.
  fs::create_directories(m_top / "watched" / "new" / "newer");
  EXPECT_TRUE(Signalled());
  PlatformRearmDirectoryWatch(m_watch);
  Write(m_top / "watched" / "new" / "newer" / "file.txt");
  EXPECT_TRUE(Signalled());
}

TEST_F(DirectoryWatch, AChangeNotYetReadSignalsAfterTheRearm) {
  Write(m_top / "watched" / "one.txt");
  EXPECT_TRUE(Signalled());
  Write(m_top / "watched" / "two.txt");  // while the first change is being served
  PlatformRearmDirectoryWatch(m_watch);
  EXPECT_TRUE(Signalled());
}

TEST_F(DirectoryWatch, ALinkBelowIsNotFollowed) {
  fs::create_directory_symlink(m_top / "outside", m_top / "watched" / "link");
  EXPECT_TRUE(Signalled());  // the link itself is a change
  PlatformRearmDirectoryWatch(m_watch);
  // This directory lies beside the watched one, so only a followed link could report the write.
  Write(m_top / "outside" / "file.txt");
  EXPECT_FALSE(Signalled());
}

TEST_F(DirectoryWatch, ARemovedSubdirectoryIsAChangeAndTheRestStaysWatched) {
  fs::remove_all(m_top / "watched" / "below");
  EXPECT_TRUE(Signalled());
  PlatformRearmDirectoryWatch(m_watch);
  EXPECT_FALSE(Signalled());
  Write(m_top / "watched" / "top.txt");
  EXPECT_TRUE(Signalled());
}

TEST_F(DirectoryWatch, WhatCannotBeWatchedFailsWithItsErrno) {
  Write(m_top / "plain.txt");
  const struct {
    fs::path path;
    int error;
  } cases[] = {{m_top / "missing", ENOENT}, {m_top / "plain.txt", ENOTDIR}};
  for (const auto& c : cases) {
    // Reset for each case, so the error of the case before cannot pass for this one.
    int error = 0;
    EXPECT_EQ(PlatformWatchDirectoryTree(c.path.string(), error), nullptr) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

}  // namespace
