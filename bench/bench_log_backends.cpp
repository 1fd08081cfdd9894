// Log back-ends: the file logger's cost on the logging thread and its throughput for a million
// 80-byte messages against spdlog's file sink flushed per message (libspdlog-dev, for this
// benchmark only); the shared-memory channel against a pipe to a reader process.
#include <fcntl.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BenchRatio.h"
#include "ZorLog.h"
#include "diagnostics/log/FileLogger.h"
#include "diagnostics/log/ShmLog.h"

namespace {

// The same 80-character message goes through every back-end, so the runs differ only in transport.
// The file benchmarks write into one temporary folder, which main deletes once all loggers have
// stopped. The two channel benchmarks each fork a child that consumes what the parent writes, and
// end it before returning.
constexpr int kBurst = 100;  // fewer than the ring holds: the logging thread never waits
constexpr int kMillion = 1'000'000;
const std::string kMessage(80, 'm');
ZorLogChannel_t s_channel{"bench", "file"};

std::filesystem::path Folder() {
  // The process id keeps simultaneous runs apart; the static creates the folder once, on first
  // use.
  static const std::filesystem::path s_folder = [] {
    auto folder =
        std::filesystem::temp_directory_path() / ("vell-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder;
  }();
  return s_folder;
}

void BM_FileLoggerBurst(benchmark::State& state) {
  FileLogger::Start(0, Folder().c_str(), "burst");
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i)
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "%s", kMessage.c_str());
    // Restarting outside the timing gives each burst an empty queue, so only the cost of queuing
    // is measured.
    state.PauseTiming();
    FileLogger::Stop();  // drains what was queued
    FileLogger::Start(0, Folder().c_str(), "burst");
    state.ResumeTiming();
  }
  FileLogger::Stop();
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_FileLoggerMillion(benchmark::State& state) {
  for (auto _ : state) {
    // Start and Stop are timed here, unlike in the burst, so the result includes the writing and
    // not just the queuing.
    FileLogger::Start(0, Folder().c_str(), "million");
    for (int i = 0; i < kMillion; ++i)
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "%s", kMessage.c_str());
    FileLogger::Stop();  // every message written and flushed
  }
}

void BM_SpdlogMillion(benchmark::State& state) {
  for (auto _ : state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (Folder() / ("spdlog-" + std::to_string(state.iterations()))).string());
    spdlog::logger logger("bench", sink);
    // Trace is the lowest level, so each info message triggers a flush.
    logger.flush_on(spdlog::level::trace);
    for (int i = 0; i < kMillion; ++i) logger.info("{}", kMessage);
  }
}

// A reader process that drains the server's buffer until it is stopped.
struct ShmReader {
  ShmLogServer server;
  pid_t child = -1;
  ShmReader() {
    server.baseName = "vbench" + std::to_string(getpid());
    server.capacity = 4096;
    if (ShmLogCreate(server) != 0) return;
    // The buffer exists before the fork so that the child inherits it. The child never leaves its
    // loop, so it cannot go on to run benchmarks of its own.
    child = fork();
    if (child == 0) {
      for (;;) {
        ShmLogServerDrain(server, nullptr, nullptr);
        usleep(50);
      }
    }
    ShmLogAttach(nullptr, server.baseName.c_str());
  }
  ~ShmReader() {
    ShmLogDetach();
    // After a failed create or fork child is still -1, and kill(-1) would signal every process the
    // user may signal.
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    ShmLogServerClose(server);
  }
};

void BM_ShmLogWrite(benchmark::State& state) {
  ShmReader reader;
  ZorLogChannel_t channel{"bench", "shm"};
  for (auto _ : state) ShmLogWrite(channel, 1, kMessage.c_str());
  // A run marked as failed is ignored by the reporter, so no ratio comes from writes that reached
  // nobody.
  if (!ShmLogIsAttached()) state.SkipWithError("the reader went away");
}

void BM_PipeWrite(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("no pipe");
  const pid_t child = fork();
  if (child == 0) {
    // With its own write end open the child would never see end of file, and the parent's waitpid
    // would hang.
    close(fds[1]);
    char buffer[65536];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
    // Skips exit handlers and stdio buffers copied from the parent, which could otherwise print
    // output twice.
    _exit(0);
  }
  close(fds[0]);
  for (auto _ : state) {
    if (write(fds[1], kMessage.data(), kMessage.size() + 1) < 0) break;
  }
  close(fds[1]);
  waitpid(child, nullptr, 0);
}

BENCHMARK(BM_FileLoggerBurst)->UseRealTime();
// The fixed count becomes part of the run name, "/iterations:3", which main has to spell out.
BENCHMARK(BM_FileLoggerMillion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpdlogMillion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ShmLogWrite)->UseRealTime();
BENCHMARK(BM_PipeWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<BenchRatio> ratios = {
      {"1M 80-byte messages: file logger vs spdlog (flushed)",
       "BM_FileLoggerMillion/iterations:3/real_time", "BM_SpdlogMillion/iterations:3/real_time",
       "<= 1x"},
      {"shared-memory write vs pipe to a reader process", "BM_ShmLogWrite/real_time",
       "BM_PipeWrite/real_time", "<= 0.33x"},
  };
  const int result = BenchRatioMain(argc, argv, ratios, [](const BenchRatioReporter& reporter) {
    // One iteration is 100 messages: 20,000 ns per iteration gives 200 ns per message. A
    // filtered-out run gives 0 and prints nothing.
    const double burst = reporter.Nanoseconds("BM_FileLoggerBurst/real_time") / kBurst;
    if (burst > 0)
      std::printf("  %-52s %10.2f ns per message  (<= 250 ns)  %s\n",
                  "file logger on the logging thread", burst, BenchVerdict(burst <= 250));
  });
  std::filesystem::remove_all(Folder());
  return result;
}
