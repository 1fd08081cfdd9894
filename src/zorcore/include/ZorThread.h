// Threads: start a function with one pointer argument at a priority, wait for it with or
// without a time-out, stop it, name it; sleep and CPU times; and ZorThread, a move-only thread
// object for callables with bound arguments.
//
// Threads are never killed: ZorKillThread asks the thread to stop and waits for it. The request
// wakes every wait the thread is parked in (ZorThreadSleep returns early, ZorSemaphore's waits
// return false) and ZorThreadStopRequested reports it. A wait added later joins the same
// mechanism by waiting on a std::condition_variable_any with PlatformCurrentStopToken().
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ZORMemory.h"
#include "ZorExport.h"

// An opaque thread handle; null when there is no thread.
using ZorThreadHandle = struct ZorThreadObject*;

// Priorities, ordered as the operating system's set-priority call expects them. On Linux each
// step is five nice values relative to the process; a refused change is logged and ignored.
enum ZorThreadPriority_t : int32_t {
  ZorThreadPriorityLowest = -2,
  ZorThreadPriorityBelowNormal = -1,
  ZorThreadPriorityNormal = 0,
  ZorThreadPriorityAboveNormal = 1,
  ZorThreadPriorityHighest = 2,
};

// Results of the join functions besides 0 (success).
inline constexpr int32_t kZorWaitTimeout = 258;
inline constexpr int32_t kZorWaitFailed = -1;  // no such handle, or a thread joining itself

using ZorThreadFunction = uint32_t (*)(void* argument);

// Starts function(argument); the thread's id is recorded before it runs. Null on failure.
ZOR_API ZorThreadHandle ZorCreateThread(ZorThreadFunction function, void* argument,
                                        ZorThreadPriority_t priority);
// The id recorded for a handle that ZorCreateThread returned (also after it was closed); else 0.
ZOR_API uint32_t ZorGetThreadId(ZorThreadHandle thread);
// Waits for the end; on success stores the exit code (when exitCode is set), closes the handle
// and returns 0. Otherwise returns kZorWaitFailed and keeps the handle.
ZOR_API int32_t ZorJoinThread(ZorThreadHandle thread, uint32_t* exitCode);
// The same with a time-out: kZorWaitTimeout leaves the thread running and the handle open.
ZOR_API int32_t ZorJoinThreadWithTimeout(ZorThreadHandle thread, uint32_t milliseconds,
                                         uint32_t* exitCode);
// Stops the thread cooperatively and waits until it has ended; its exit code becomes 0. The
// handle stays open. A thread that never looks at the request keeps the caller waiting (with
// a warning after 5 s). Called by the thread on itself, it only asks for the stop.
ZOR_API void ZorKillThread(ZorThreadHandle thread);

// True once ZorKillThread was called for the calling thread.
ZOR_API bool ZorThreadStopRequested();
// Sleeps; a thread asked to stop wakes at once. 0 yields the processor.
ZOR_API void ZorThreadSleep(uint32_t milliseconds);

ZOR_API uint32_t ZorGetCurrentThreadId();
// Names a thread (null: the calling thread) for the kernel, debuggers and the profiler. The
// kernel keeps at most 15 bytes; the profiler gets the whole name.
ZOR_API void ZorSetThreadName(ZorThreadHandle thread, const char* name);

// Kernel and user CPU time in 100 ns units, in that order; false when they cannot be read.
ZOR_API bool ZorGetThreadTimes(int64_t& kernelTime, int64_t& userTime);
ZOR_API bool ZorGetProcessTimes(int64_t& kernelTime, int64_t& userTime);

// A thread running a callable with copies of its arguments. Move-only. A started thread must be
// waited for or detached before the object is destroyed or assigned to: otherwise the process
// terminates, as it does for std::thread.
class ZOR_API ZorThread {
 public:
  ZorThread() noexcept = default;

  template <typename Callable, typename... Args>
  requires std::is_invocable_v<std::decay_t<Callable>, std::decay_t<Args>...>
  explicit ZorThread(Callable&& callable, Args&&... args) {
    using Block = Params<std::decay_t<Callable>, std::decay_t<Args>...>;
    static_assert(alignof(Block) <= alignof(std::max_align_t));
    void* memory = ZORMallocWithTracking(sizeof(Block), "ZorThread::params", __FILE__, __LINE__);
    if (memory == nullptr) {
      return;
    }
    auto* block =
        new (memory) Block{std::forward<Callable>(callable), {std::forward<Args>(args)...}};
    if (!Start(&Block::Run, block)) {
      block->~Block();
      ZORFreeWithTracking(block);
    }
  }

  ZorThread(ZorThread&& other) noexcept { Swap(other); }
  ZorThread& operator=(ZorThread&& other) noexcept;
  ~ZorThread();
  ZorThread(const ZorThread&) = delete;
  ZorThread& operator=(const ZorThread&) = delete;

  bool HasThread() const { return m_handle != nullptr; }
  uint32_t Id() const { return m_id; }
  ZorThreadHandle Handle() const { return m_handle; }

  // Waits for the end, then the object is empty.
  void Wait();
  // Lets the thread run on; the object is empty.
  void Detach();
  void Swap(ZorThread& other) noexcept {
    std::swap(m_handle, other.m_handle);
    std::swap(m_id, other.m_id);
  }

 private:
  template <typename Callable, typename... Args>
  struct Params {
    Callable callable;
    std::tuple<Args...> args;

    static uint32_t Run(void* raw) {
      auto* block = static_cast<Params*>(raw);
      {
        // The thread works on its own copies; the block is gone before the call returns.
        Callable callable = std::move(block->callable);
        std::tuple<Args...> args = std::move(block->args);
        block->~Params();
        ZORFreeWithTracking(block);
        std::apply(std::move(callable), std::move(args));
      }
      return 0;
    }
  };

  bool Start(ZorThreadFunction entry, void* block);

  ZorThreadHandle m_handle = nullptr;
  uint32_t m_id = 0;
};

// Sets the priority when the object holds a thread.
ZOR_API void ZorSetThreadPriority(ZorThread& thread, ZorThreadPriority_t priority);
// The same for a handle from ZorCreateThread; nothing for null or a closed handle.
ZOR_API void ZorSetThreadPriority(ZorThreadHandle thread, ZorThreadPriority_t priority);
