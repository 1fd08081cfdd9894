// The simple trace file: stamps, newlines, and two writers appending to one file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "net/SimpleLog.h"

namespace {

// Every test gets its own temporary folder, removed with its contents afterwards. Tests log to
// trace.txt in it through Zor::SimpleLog, then read the whole file back with Contents, so what
// they judge is the bytes on disk. SetUp must have run first, as it chooses the path.
class SimpleLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/simplelogXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    path = folder + "/trace.txt";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string Contents() {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string folder;
  std::string path;
};

TEST_F(SimpleLogTest, LinesAreStampedAndEndInOneNewline) {
  Zor::SimpleLog a, b;
  a.init(path.c_str());
  b.init(path.c_str());
  a.out("first %d", 1);
  b.out("second\n");
  a.out("%s", "");
  // regex_match has to cover the whole text, so a doubled newline after "second" fails, and an
  // empty message must still leave a stamp and a newline.
  const std::regex expected(
      "\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d> first 1\n"
      "\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d> second\n"
      "\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d> \n");
  EXPECT_TRUE(std::regex_match(Contents(), expected)) << Contents();
}

TEST_F(SimpleLogTest, AnUnopenableFileOnlyPrints) {
  Zor::SimpleLog log;
  log.init((folder + "/missing/trace.txt").c_str());
  log.out("lost");
  EXPECT_FALSE(std::filesystem::exists(folder + "/missing"));
}

TEST_F(SimpleLogTest, ALongMessageIsCutToTheLine) {
  Zor::SimpleLog log;
  log.init(path.c_str());
  const std::string huge(Zor::SimpleLog::kLineSize + 100, 'x');
  log.out("%s", huge.c_str());
  const std::string text = Contents();
  // Stamp, text and newline share the limit of kLineSize - 1 characters, and the cut must spare
  // the newline.
  EXPECT_EQ(text.size(), Zor::SimpleLog::kLineSize - 1);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
