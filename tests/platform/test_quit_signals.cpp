// The quit signals. The handler can interrupt the main thread anywhere, inside an allocation
// too, so it must not allocate: not even when it is the first to reach the message queue.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "PlatformMessageQueue.h"
#include "PlatformSignals.h"

namespace {
std::atomic<bool> g_allocationForbidden{false};
}  // namespace

// This test program's own allocator: an allocation while forbidden ends the process. (Out of
// line, so that no caller sees a new-expression's block reach free.)
[[gnu::noinline]] void* operator new(size_t size) {
  if (g_allocationForbidden.load(std::memory_order_relaxed)) std::abort();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept {
  std::free(block);
}

namespace {

// Each case runs in a fresh child, where nothing has used the message queue yet.
TEST(QuitSignalsDeathTest, TheFirstPostsTheQuitWithoutAllocating) {
  EXPECT_EXIT(
      {
        PlatformInstallQuitSignals();
        g_allocationForbidden = true;
        raise(SIGINT);
        g_allocationForbidden = false;
        std::_Exit(PlatformQuitPending() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(QuitSignalsDeathTest, ASecondWhileTheQuitIsPendingEndsAtOnce) {
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          PlatformInstallQuitSignals();
          raise(SIGTERM);
          raise(signalNumber);
          std::_Exit(1);
        },
        testing::ExitedWithCode(128 + signalNumber), "");
  }
}

}  // namespace
