// Every log back-end started and stopped again and again while eight threads log without a
// pause: no message reaches a freed ring, socket or buffer, and nothing races
// (ThreadSanitizer and AddressSanitizer builds).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZorLog.h"
#include "diagnostics/log/FileLogger.h"
#include "diagnostics/log/LogglyForwarder.h"
#include "diagnostics/log/NetworkLogger.h"
#include "diagnostics/log/ShmLog.h"
#include "diagnostics/log/VellSocketLogger.h"

namespace {

constexpr int kLoggers = 8;
constexpr int kCycles = 1000;

// Thread t logs only through entry t, so the table needs one entry for each of the kLoggers
// threads.
ZorLogChannel_t s_channels[kLoggers] = {
    {"stress", "t0"}, {"stress", "t1"}, {"stress", "t2"}, {"stress", "t3"},
    {"stress", "t4"}, {"stress", "t5"}, {"stress", "t6"}, {"stress", "t7"},
};

// A local peer socket (UDP or a listening TCP one) on 127.0.0.1; its port.
int LocalSocket(int type, uint16_t& port) {
  const int fd = socket(AF_INET, type, 0);
  // The port stays zero, which makes the system choose a free one at bind. getsockname then reads
  // back the choice, so parallel runs don't compete for a fixed port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

// Threads log from construction until destruction, so the scope of a Loggers object sets how long
// the load lasts. The threads read m_stop but never touch m_threads, which is still growing while
// the first ones run.
class Loggers {
 public:
  Loggers() {
    for (int t = 0; t < kLoggers; ++t) {
      m_threads.emplace_back([this, t] {
        for (uint64_t n = 0; !m_stop.load(); ++n) {
          const auto type = static_cast<ZOR::LogType>(n % 4);
          // Messages 0, 16, 32 and so on carry 700 characters, the others a short text. As 16 is a
          // multiple of 4, the long ones are always of type 0.
          if (n % 16 == 0)
            ZOR::LogFuncChannel(s_channels[t], type, 0, "%s", std::string(700, 'x').c_str());
          else
            ZOR::LogFuncChannel(s_channels[t], type, 0, "message %llu", (unsigned long long)n);
          // Short pauses keep the rings from being full at every stop, so the cycles stay
          // quick; the threads still log throughout every start and stop.
          if (n % 8 == 7) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
  }
  ~Loggers() {
    // Must come before the joins, because the loops end only when they see this flag.
    m_stop.store(true);
    for (std::thread& thread : m_threads) thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Keeps accepting and reading so the socket logger's sends never block for long.
class Viewer {
 public:
  Viewer() {
    m_listener = LocalSocket(SOCK_STREAM, m_port);
    listen(m_listener, 16);
    m_thread = std::thread([this] {
      while (true) {
        const int connection = accept(m_listener, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[65536];
        // Reads and discards until the peer closes or an error occurs. Connections are served one
        // at a time, and later ones wait in the listen queue.
        while (recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        close(connection);
      }
    });
  }
  ~Viewer() {
    // The shutdown wakes a blocked accept, whose failure ends the thread. A connection still being
    // read has to be closed by its peer first, or the join would wait for it.
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
  }
  uint16_t Port() const { return m_port; }

 private:
  int m_listener = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

// Passes log messages on to shared memory. Nonzero flags are used as they are, and zero is
// replaced by a severity derived from the type.
void ShmListener(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags, const char* text) {
  ShmLogWrite(channel, flags ? flags : ShmLogSeverityForLogType(type), text);
}

TEST(LogBackendsThreads, StartAndStopWhileEightThreadsLog) {
  // The process id in the folder name, and in the shared memory name below, keeps simultaneous
  // runs apart.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vell-log-stress-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  uint16_t udpPort = 0;
  // Nothing reads this socket. It only gives the network logger a bound local port to send to.
  const int collector = LocalSocket(SOCK_DGRAM, udpPort);
  ASSERT_GE(collector, 0);
  Viewer viewer;
  ShmLogServer server;
  server.baseName = "vstress" + std::to_string(getpid());
  server.capacity = 4096;
  ASSERT_EQ(ShmLogCreate(server), 0);
  std::atomic<bool> draining{true};
  // Drains the server side throughout the cycles, so the shared memory is read while the logging
  // threads write and the main thread attaches and detaches.
  std::thread drainer([&] {
    while (draining.load()) {
      ShmLogServerDrain(server, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    Loggers loggers;
    std::string error;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // The first argument runs through 0 to 3 and the name alternates, so cycle 5 starts with 1
      // and "odd".
      FileLogger::Start(cycle % 4, folder.c_str(), cycle % 2 ? "odd" : "even");
      ASSERT_TRUE(NetworkLogger::Start("127.0.0.1", udpPort, cycle % 4, "stress", error));
      const bool socketLogger = CreateSocketLogger("127.0.0.1", viewer.Port());
      if (socketLogger) ZOR::RegisterLogListener(&LogToSocket, 0, true, 0);
      ASSERT_EQ(ShmLogAttach(nullptr, server.baseName.c_str()), 0);
      ZOR::RegisterLogListener(&ShmListener, 0, true, 0);
      LogglyForwarder::Enable(3, "http://127.0.0.1:1/", "stress");
      std::this_thread::yield();
      LogglyForwarder::Disable();
      // The listener goes before the detach, the reverse of the order in which they were set up.
      ZOR::UnregisterLogListener(&ShmListener);
      ShmLogDetach();
      // LogToSocket stays registered between cycles, so the threads can still call it after this
      // and before the next CreateSocketLogger. It is unregistered once, after the last cycle.
      DestroySocketLogger();
      NetworkLogger::Stop();
      FileLogger::Stop();
    }
    ZOR::UnregisterLogListener(&LogToSocket);
  }
  // The logging threads have been joined at the end of the block above. The drainer must finish
  // next, since it uses server until its loop ends, and only then can server be closed.
  draining.store(false);
  drainer.join();
  ShmLogServerClose(server);
  close(collector);
  EXPECT_FALSE(FileLogger::IsRunning());
  EXPECT_FALSE(NetworkLogger::IsRunning());
  std::filesystem::remove_all(folder);
}

}  // namespace
