// The remote stream against the tests' HTTP server, run as a child on 127.0.0.1: opens and
// their failures, reads and seeks, the digest check, the stall abort and the connection pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "IVellResMan.h"
#include "resources/VellResourceLoading.h"
#include "stream_test_support.h"
#include "streams/VellMD5.h"
#include "streams/VellNetworkStream.h"
#include "streams/VellRemoteStream.h"

// Runs the remote and network streams over real HTTP against a script started once per suite.
// ServerChild reads the port the script prints and builds the base URL; the tests append paths
// that choose the server's behaviour and the size of the body. Streams are created by class name
// and let go by Held. Idle connections outlive a stream, so connection counts are compared with an
// earlier count and not with fixed numbers.
extern char** environ;

namespace {

// The server script as a child: it prints its port and stops when its standard input closes.
class ServerChild {
 public:
  // Any step that fails leaves the URL empty, and SetUp turns that into a test failure. The pipes
  // are named from the child's side: it reads from input and writes to output.
  ServerChild() {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // The child must not keep the write end of its own standard input, or it would never see that
    // input close and would not stop.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string script = VELL_TEST_DIR "/remote_test_server.py";
    // posix_spawn does not search PATH, so the interpreter is given by its full path.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    nullptr};
    const bool spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept the write end of output, a child that died
    // before printing would leave the fscanf below waiting forever instead of meeting the end of
    // the file.
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    m_output = fdopen(output[0], "r");
    int port = 0;
    if (spawned && m_output && std::fscanf(m_output, "%d", &port) == 1)
      m_url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ServerChild() {
    // Closing the child's input is what makes it stop, so it has to happen before waitpid, which
    // would otherwise not return.
    if (m_input >= 0) close(m_input);
    if (m_output) std::fclose(m_output);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  const std::string& Url() const { return m_url; }

 private:
  // The values -1 and null mark what was never opened or started, and the destructor skips those.
  pid_t m_pid = -1;
  int m_input = -1;
  FILE* m_output = nullptr;
  std::string m_url;
};

class RemoteStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new ServerChild; }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a usable
  // URL.
  void SetUp() override { ASSERT_FALSE(s_server->Url().empty()) << "the server did not start"; }

  // A new stream with one reference, released by Held.
  static VellRemoteStream* NewStream() {
    return static_cast<VellRemoteStream*>(CreateByName<IVellStream>("VellRemoteStream"));
  }
  static std::string Url(const std::string& path) { return s_server->Url() + path; }
  // Asks the server for its own count of connections, sent as text. The request needs a connection
  // too and leaves it idle for the next transfer. -1 means the request failed.
  static int32_t Connections() {
    Held<IVellStream> stream(NewStream());
    auto* remote = static_cast<VellRemoteStream*>(stream.p);
    if (!remote->Open(Url("/connections/x"), 0, nullptr)) return -1;
    std::string text(static_cast<size_t>(remote->GetSize()), '\0');
    remote->Read(text.data(), remote->GetSize());
    return std::stoi(text);
  }

  static ServerChild* s_server;
};
ServerChild* RemoteStreamTest::s_server = nullptr;

// Repeats the server's body pattern. A period of 251 does not line up with power-of-two blocks:
// offset 0 holds 0 and offset 256 holds 5, so data from the wrong block shows up.
std::string Generated(int32_t size) {
  std::string bytes;
  for (int32_t i = 0; i < size; ++i) bytes += static_cast<char>(i % 251);
  return bytes;
}

TEST_F(RemoteStreamTest, OpensAndFailures) {
  // An expected size of 0 or less sets no demand on an ordinary reply, but a partial one opens
  // only when the expected size is given and matches: 100 opens, 200 and 0 do not. A lock needs at
  // least one byte, so gen0 opens without being lockable. The "/ok/error" row fails to open yet
  // keeps its 5 bytes, which can still be locked.
  const struct {
    const char* path;
    int32_t expected;
    bool opens;
    int32_t size;
    bool lockable;
  } cases[] = {
      {"/ok/gen100", 0, true, 100, true},        {"/ok/gen100", 100, true, 100, true},
      {"/ok/gen100", -5, true, 100, true},       {"/404/gen10", 0, false, 0, false},
      {"/ok/gen0", 0, true, 0, false},           {"/partial/gen100", 100, true, 100, true},
      {"/partial/gen100", 200, false, 0, false}, {"/partial/gen100", 0, false, 0, false},
      {"/reset/gen100000", 0, false, 0, false},  {"/ok/error", 0, false, 5, true},
  };
  for (const auto& c : cases) {
    Held<IVellStream> stream(NewStream());
    auto* remote = static_cast<VellRemoteStream*>(stream.p);
    EXPECT_EQ(remote->Open(Url(c.path), c.expected, nullptr), c.opens) << c.path << c.expected;
    EXPECT_EQ(remote->GetSize(), c.size) << c.path;
    void* data = nullptr;
    EXPECT_EQ(remote->LockData(&data, 0), c.lockable) << c.path;
  }
}

TEST_F(RemoteStreamTest, ReadsSeeksAndDigest) {
  Held<IVellStream> stream(NewStream());
  auto* remote = static_cast<VellRemoteStream*>(stream.p);
  ASSERT_TRUE(remote->Open(Url("/ok/gen100"), 100, nullptr));
  const std::string body = Generated(100);
  EXPECT_TRUE(remote->VerifyContents(VellMd5Hex(body.data(), body.size())));
  std::string upper = VellMd5Hex(body.data(), body.size());
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is by case, so callers have to pass the digest in lower case.
  EXPECT_FALSE(remote->VerifyContents(upper));
  char buffer[200];
  EXPECT_EQ(remote->Read(buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), body.substr(0, 10));
  // -1 asks for all that is left, here 90 of 100 bytes, while other negative counts are an error.
  // At the end Read returns 0.
  EXPECT_EQ(remote->Read(buffer, -2), -1);
  EXPECT_EQ(remote->Read(buffer, -1), 90);
  EXPECT_EQ(remote->Read(buffer, 5), 0);
  // The rows share one stream and build on each other: 5 from the current position gives 15 only
  // because the row before left it at 10. Offsets from the end count backwards, so 1 from the end
  // is 99. Success is 1, not the position, and a refused seek leaves the position at the end, as
  // the jump from 15 to 100 shows.
  const struct {
    int32_t offset, origin, result, position;
  } seeks[] = {{0, 2, 1, 100},    {1, 2, 1, 99},    {10, 0, 1, 10},    {5, 1, 1, 15},
               {101, 0, -1, 100}, {-1, 0, -1, 100}, {-200, 1, -1, 100}};
  for (const auto& s : seeks) {
    EXPECT_EQ(remote->Seek(s.offset, s.origin), s.result) << s.offset << "," << s.origin;
    EXPECT_EQ(remote->GetPosition(), s.position) << s.offset << "," << s.origin;
  }
  EXPECT_EQ(remote->Write("x", 1), -1);
}

TEST_F(RemoteStreamTest, StallAbortsAfterTheThreshold) {
  // The threshold is shared by all remote streams, so it is put back for the tests that follow.
  const double saved = VellRemoteStream::GetAbortThreshold();
  VellRemoteStream::SetAbortThreshold(1.0);
  for (const char* path : {"/stall/gen100", "/mute/gen100"}) {
    Held<IVellStream> stream(NewStream());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(static_cast<VellRemoteStream*>(stream.p)->Open(Url(path), 0, nullptr)) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
  }
  VellRemoteStream::SetAbortThreshold(saved);
}

TEST_F(RemoteStreamTest, SequentialTransfersShareAConnectionConcurrentOnesDoNot) {
  const int32_t before = Connections();  // leaves a pooled connection behind
  for (int i = 0; i < 3; ++i) {
    Held<IVellStream> stream(NewStream());
    EXPECT_TRUE(static_cast<VellRemoteStream*>(stream.p)->Open(Url("/ok/gen10"), 0, nullptr));
  }
  // The three opens and this query run one after another, so each can take over the idle
  // connection and the count stays the same.
  EXPECT_EQ(Connections(), before);
  auto slowOpen = [] {
    Held<IVellStream> stream(NewStream());
    EXPECT_TRUE(static_cast<VellRemoteStream*>(stream.p)->Open(Url("/slow/gen10"), 0, nullptr));
  };
  // The slow replies make the two transfers overlap. One takes the idle connection and the other
  // has to open its own, hence exactly one more.
  std::thread first(slowOpen), second(slowOpen);
  first.join();
  second.join();
  EXPECT_EQ(Connections(), before + 1);
}

// The network stream's transfers run on the background queue: the workers come up first.
class NetworkStreamTest : public RemoteStreamTest {
 protected:
  // This hides the base class's version, so the server has to be started by an explicit call. The
  // teardown is inherited and stops it.
  static void SetUpTestSuite() {
    RemoteStreamTest::SetUpTestSuite();
    RegisterModuleClassesOnce();
    VellInitializeResourceLoading();
  }
  // The result of the stream's Open is not looked at, because the transfer runs in the background
  // and a failure shows later as an empty stream.
  static VellNetworkStream* Open(const std::string& path) {
    auto* stream = static_cast<VellNetworkStream*>(CreateByName<IVellStream>("VellNetworkStream"));
    if (stream) stream->Open(Url(path));
    return stream;
  }
};

TEST_F(NetworkStreamTest, ReadsAcrossBlocksAndSeeks) {
  ASSERT_NE(VeResMan, nullptr);
  // One byte more than a block, so the data needs a second block.
  const int32_t size = VellNetworkStream::kBlockSize + 1;
  Held<IVellStream> held(Open("/drip/gen" + std::to_string(size)));
  auto* stream = static_cast<VellNetworkStream*>(held.p);
  EXPECT_EQ(stream->GetSize(), size);
  const std::string body = Generated(size);
  std::string read(static_cast<size_t>(size), '\0');
  EXPECT_EQ(stream->Read(read.data(), 10), 10);
  // Asks for 10 bytes more than are left and gets the shorter count.
  EXPECT_EQ(stream->Read(read.data() + 10, size), size - 10);
  EXPECT_EQ(read, body);
  // Seeking from the end is refused here. A successful seek returns the new position, unlike the
  // remote stream, which returns 1.
  EXPECT_EQ(stream->Seek(0, 2), -1);
  EXPECT_EQ(stream->Seek(VellNetworkStream::kBlockSize - 1, 0), VellNetworkStream::kBlockSize - 1);
  char two[2];
  // The two bytes are the last of the first block and the first of the second.
  EXPECT_EQ(stream->Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), body.substr(VellNetworkStream::kBlockSize - 1, 2));
  EXPECT_EQ(stream->Seek(size + 5, 0), -1);  // past the end of a finished transfer: at the end
  EXPECT_EQ(stream->GetPosition(), size);
  EXPECT_EQ(stream->Read(two, 2), 0);
  EXPECT_EQ(stream->Write("x", 1), -1);
  void* data = nullptr;
  EXPECT_FALSE(stream->LockData(&data, 0));
}

TEST_F(NetworkStreamTest, FailedAndClosedTransfers) {
  {
    Held<IVellStream> held(Open("/404/gen10"));
    char byte;
    // A failed transfer looks like an empty one: the read returns 0 instead of an error or an
    // endless wait.
    EXPECT_EQ(held->Read(&byte, 1), 0);
    EXPECT_EQ(held->GetSize(), 0);
  }
  Held<IVellStream> held(Open("/stall/gen100000"));
  auto* stream = static_cast<VellNetworkStream*>(held.p);
  char byte;
  // Getting one byte proves the transfer is running before Close is called, and Close then has to
  // break it off rather than wait for a server that sends nothing more.
  EXPECT_EQ(stream->Read(&byte, 1), 1);
  const auto started = std::chrono::steady_clock::now();
  stream->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(stream->GetPosition(), 0);
}

// Waiters on several threads, for bytes and for the size, each wake once what it needs is there:
// the server sends one byte of its 100,000, then nothing until the stream goes.
TEST_F(NetworkStreamTest, WaitersWakeBeforeTheTransferEnds) {
  Held<IVellStream> held(Open("/stall/gen100000"));
  auto* stream = static_cast<VellNetworkStream*>(held.p);
  int32_t sought[2] = {0, 0};
  int32_t size = 0;
  // Two threads wait for the same byte, so waking only one of them would leave the other join
  // hanging. The third needs just the size from the header.
  std::thread seekers[] = {std::thread([&] { sought[0] = stream->Seek(1, 0); }),
                           std::thread([&] { sought[1] = stream->Seek(1, 0); })};
  std::thread sizer([&] { size = stream->GetSize(); });
  for (std::thread& seeker : seekers) seeker.join();
  sizer.join();
  EXPECT_EQ(sought[0], 1);
  EXPECT_EQ(sought[1], 1);
  EXPECT_EQ(size, 100000);
  EXPECT_EQ(stream->GetSize(), 100000);  // still the header's: the transfer runs on
  stream->Close();
}

}  // namespace
