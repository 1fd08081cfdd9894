// Copies stored in two steps, as a batch shares its flushes: nothing has the final name before
// its step completes, and a store given up before then leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PlatformCacheFile.h"

namespace {

namespace fs = std::filesystem;

class CopyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vell-copies-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
  }
  void TearDown() override { fs::remove_all(m_folder); }
  std::string Contents(const std::string& name) {
    std::ifstream in(m_folder / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_folder;
};

// Appended rather than "c" + to_string: GCC 12's release build warns falsely on that form.
std::string CopyName(size_t i) {
  std::string name = "c";
  name += std::to_string(i);
  return name;
}

TEST_F(CopyStore, ABatchIsNamedOnlyAsEachCompletes) {
  const std::vector<std::string> bodies = {"first body", "", "third, a little longer"};
  std::vector<std::unique_ptr<PlatformCopyStore>> stores;
  for (size_t i = 0; i < bodies.size(); ++i)
    stores.push_back(std::make_unique<PlatformCopyStore>(m_folder.string(), CopyName(i),
                                                         bodies[i].data(), bodies[i].size()));
  // Written and held under the temporary names only.
  EXPECT_EQ(Names(), (std::vector<std::string>{"c0.tmp", "c1.tmp", "c2.tmp"}));
  // A second writer of a held copy is told so, and touches nothing.
  EXPECT_EQ(PlatformStoreFileNoReplace(m_folder.string(), "c0", "other", 5).result,
            PlatformStoreResult::Busy);
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(stores[i]->Complete().result, PlatformStoreResult::Stored);
    EXPECT_EQ(Contents(CopyName(i)), bodies[i]);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"c0", "c1", "c2"}));
}

TEST_F(CopyStore, AStoreGivenUpBeforeItCompletesLeavesNothing) {
  { PlatformCopyStore dropped(m_folder.string(), "gone", "bytes", 5); }
  EXPECT_TRUE(Names().empty());
  // And one whose name another took meanwhile leaves that one as it was.
  PlatformCopyStore late(m_folder.string(), "taken", "mine", 4);
  std::ofstream(m_folder / "taken") << "theirs";
  EXPECT_EQ(late.Complete().result, PlatformStoreResult::Exists);
  EXPECT_EQ(Names(), (std::vector<std::string>{"taken"}));
  EXPECT_EQ(Contents("taken"), "theirs");
}

}  // namespace
