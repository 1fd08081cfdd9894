// The file stream and the resource file from native code: reads, seeks, sizes and locks, with
// and without an open file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "IResFile.h"
#include "ZorLog.h"
#include "stream_test_support.h"
#include "streams/VellFileStream.h"

namespace fs = std::filesystem;

namespace {

// Tests the file stream on real files: SetUp writes one of ten bytes and one of none, and TearDown
// removes their directory. Opened makes a stream by class name and opens it read-only; the caller
// puts the result in a Held, which releases it. The tests compare a stream with a file, one
// without and one that is locked, then read whole files in one call. A bare resource file is
// checked at the end for the same refusals.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    m_dir = fs::temp_directory_path() / ("vell-filestream-" + std::to_string(::getpid()));
    fs::create_directories(m_dir);
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // test opens it.
    std::ofstream(m_dir / "ten", std::ios::binary) << "0123456789";
    std::ofstream(m_dir / "empty", std::ios::binary);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::wstring Path(const char* name) const { return (m_dir / name).wstring(); }
  VellFileStream* Opened(const char* name) {
    VellFileStream* stream = CreateByName<VellFileStream>("VellFileStream");
    EXPECT_TRUE(stream->Open(Path(name), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE));
    return stream;
  }

  fs::path m_dir;
};

TEST_F(FileStreamTest, ReadSeekAndSizeOfAnOpenFile) {
  Held<VellFileStream> stream(Opened("ten"));
  EXPECT_EQ(stream->GetSize(), 10);
  char buffer[32];
  // A count of -1 reads everything from the position to the end; at the end that is 0, not an
  // error.
  EXPECT_EQ(stream->Read(buffer, -1), 10);
  EXPECT_EQ(stream->Read(buffer, -1), 0);
  // Success is reported as 1, not as the new position, so GetPosition is asked separately.
  EXPECT_EQ(stream->Seek(5, 0), 1);
  EXPECT_EQ(stream->GetPosition(), 5);
  EXPECT_EQ(stream->Seek(-2, 2), 1);  // the end-relative form adds
  EXPECT_EQ(stream->GetPosition(), 8);
  // 8 - 100 lies before the start: the seek is refused and the position stays at 8.
  EXPECT_EQ(stream->Seek(-100, 1), -1);
  EXPECT_EQ(stream->GetPosition(), 8);
}

// The listener is a plain function and can't capture a local, so the text is kept at file scope.
std::string s_lastError;
void KeepErrors(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
  s_lastError = text;
}

TEST_F(FileStreamTest, WithoutAFileEveryOperationFailsAndOnlyWriteReports) {
  Held<VellFileStream> stream(CreateByName<VellFileStream>("VellFileStream"));
  ZOR::RegisterLogListener(&KeepErrors, ZOR::LOGTYPE_ERR, true, 0);
  s_lastError.clear();
  char buffer[4];
  EXPECT_EQ(stream->GetSize(), -1);
  EXPECT_EQ(stream->Read(buffer, 4), -1);
  EXPECT_EQ(stream->Seek(0, 0), -1);
  EXPECT_EQ(stream->GetPosition(), -1);
  // Has to be checked before the Write, which is the one call here expected to log.
  EXPECT_EQ(s_lastError, "");
  EXPECT_EQ(stream->Write("abc", 3), -1);
  // rfind with position 0 matches only at the start, so the message may carry more text after
  // this.
  EXPECT_EQ(s_lastError.rfind("Couldn't Write - file is not open", 0), 0u) << s_lastError;
  ZOR::UnregisterLogListener(&KeepErrors);
}

TEST_F(FileStreamTest, LockDataHandsOutTheWholeFileOnce) {
  Held<VellFileStream> stream(Opened("ten"));
  EXPECT_FALSE(stream->UnlockData());
  void* data = nullptr;
  ASSERT_TRUE(stream->LockData(&data, 0));
  EXPECT_EQ(std::memcmp(data, "0123456789", 10), 0);
  void* again = nullptr;
  // One lock at a time: a second is refused until UnlockData.
  EXPECT_FALSE(stream->LockData(&again, 0));
  EXPECT_TRUE(stream->UnlockData());
  Held<VellFileStream> empty(Opened("empty"));
  // An empty file has no bytes to point at, so the lock fails although the file is open.
  EXPECT_FALSE(empty->LockData(&data, 0));
}

TEST_F(FileStreamTest, ReadEntireFileResultsAndContents) {
  Held<VellFileStream> stream(CreateByName<VellFileStream>("VellFileStream"));
  std::string contents = "kept";
  EXPECT_EQ(stream->ReadEntireFile(Path("missing"), contents), "Open failed");
  // A failed open leaves the caller's string alone, whereas reading an empty file succeeds and
  // clears it.
  EXPECT_EQ(contents, "kept");
  EXPECT_EQ(stream->ReadEntireFile(Path("empty"), contents), "");
  EXPECT_EQ(contents, "");
  EXPECT_EQ(stream->ReadEntireFile(Path("ten"), contents), "");
  EXPECT_EQ(contents, "0123456789");
  // The stream opened the file itself and has closed it again after the read.
  EXPECT_FALSE(stream->IsOpen());
  // Without Python there is no tasklet to wait: the read runs here.
  contents.clear();
  EXPECT_EQ(stream->ReadEntireFileWithYield(Path("ten"), contents), "");
  EXPECT_EQ(contents, "0123456789");
}

TEST(ResFile, ANewResourceFileHoldsNothing) {
  Held<IResFile> file(CreateByName<IResFile>("ResFile"));
  char buffer[4];
  void* data = nullptr;
  EXPECT_EQ(file->Read(buffer, 4), -1);
  EXPECT_EQ(file->Write("a", 1), -1);
  EXPECT_EQ(file->Seek(0, 0), -1);
  EXPECT_EQ(file->GetPosition(), -1);
  EXPECT_EQ(file->GetSize(), -1);
  EXPECT_FALSE(file->LockData(&data, 0));
  EXPECT_FALSE(file->UnlockData());
  EXPECT_FALSE(file->Close());
  EXPECT_FALSE(file->Reserved1(7));
  EXPECT_FALSE(file->Reserved2());
}

}  // namespace
