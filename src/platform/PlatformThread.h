// Threads on pthreads: the kernel id, a start gate (the id is known before the thread runs),
// a cooperative stop request in place of killing, an end signal that can be waited for with a
// time-out, names, nice values and CPU times.
//
// A stop request must end whatever wait the thread is parked in, not only set a flag: every
// wait of the library takes the thread's stop token (PlatformCurrentStopToken) and waits on a
// std::condition_variable_any, whose token-taking waits return when the stop is requested.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <pthread.h>

// The calling thread's kernel id (never 0).
uint32_t PlatformCurrentThreadId();

// A value unique to the calling thread among the threads alive, read without a call: the
// thread pointer where the compiler offers it (on glibc the thread's own control block).
inline uintptr_t PlatformThreadToken() {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<uintptr_t>(pthread_self());
#endif
}

// Sleeps while *word still holds expected (or until woken; spurious returns happen).
void PlatformFutexWait(std::atomic<uint32_t>& word, uint32_t expected);
// Wakes up to count threads sleeping on word.
void PlatformFutexWake(std::atomic<uint32_t>& word, int count);

// Gives the processor to another ready thread (a zero-length sleep).
void PlatformYieldThread();

// A hint inside busy-wait loops.
inline void PlatformSpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The longest thread name the kernel keeps, in bytes, without the terminating zero.
inline constexpr size_t kPlatformThreadNameMax = 15;

// One thread started here. Shared by its owners and by the thread itself, so the record
// outlives both the thread and every handle to it.
class PlatformThread {
 public:
  using Entry = uint32_t (*)(void* argument);

  // Starts a thread that records its id and then waits at its start gate until Release.
  // Returns null with the error number in *error when the thread could not be created.
  static std::shared_ptr<PlatformThread> Create(Entry entry, void* argument, int* error);

  // The record of the calling thread, or null for threads not started here.
  static PlatformThread* Current();

  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;
  ~PlatformThread();

  uint32_t Id() const { return m_id; }

  // Opens the start gate; the entry runs from here on. Once only.
  void Release();

  // Waits until the entry has returned: true when it has, false when the time ran out
  // (no limit when milliseconds is empty). Must not be called by the thread itself.
  bool WaitForEnd(std::optional<uint32_t> milliseconds);
  bool HasEnded();
  // The entry's result; 0 for a thread stopped before it returned.
  uint32_t ExitCode();

  // Asks the thread to stop: its stop checks see the request and every wait that took its
  // stop token returns. Returns false when the thread had already ended.
  bool RequestStop();
  bool StopRequested() const { return m_stop.stop_requested(); }
  std::stop_token StopToken() const { return m_stop.get_token(); }

  // Lets the thread run on unwatched; its system resources go when it ends.
  void Detach();

  // Sets the name seen in the kernel and debuggers, cut to 15 bytes at a UTF-8 character
  // boundary. 0 or an error number (ESRCH once the thread has ended).
  int SetName(const char* name);
  // Sets the thread's nice value; 0 or an error number (EACCES/EPERM when refused).
  int SetNice(int nice);

  // Sleeps the calling thread. A thread started here wakes early when asked to stop and then
  // returns true; other threads just sleep.
  static bool SleepUnlessStopped(uint32_t milliseconds);

 private:
  PlatformThread(Entry entry, void* argument) : m_entry(entry), m_argument(argument) {}
  static void* Trampoline(void* self);
  void ReapLocked();

  enum class Phase { starting, idKnown, released, ended };

  Entry m_entry;
  void* m_argument;
  pthread_t m_pthread{};
  uint32_t m_id = 0;
  std::shared_ptr<PlatformThread> m_selfWhileRunning;  // handed to the thread at its start

  std::mutex m_mutex;
  std::condition_variable m_changed;  // phase changes
  Phase m_phase = Phase::starting;
  bool m_reaped = false;  // joined or detached: m_pthread is no longer ours
  uint32_t m_exitCode = 0;
  std::stop_source m_stop;
};

// The calling thread's stop token; for threads not started here one that is never stopped.
std::stop_token PlatformCurrentStopToken();

// Names the calling thread (any thread, also those not started here); 0 or an error number.
int PlatformSetCurrentThreadName(const char* name);

// Copies at most kPlatformThreadNameMax bytes of name into out (which holds 16), never cutting
// a UTF-8 character in two.
void PlatformCutThreadName(const char* name, char (&out)[kPlatformThreadNameMax + 1]);

// Nice value of the process at start (the main thread's); thread priorities are relative to it.
int PlatformProcessBaseNice();

// Kernel and user CPU time in 100 ns units; false when they cannot be read.
bool PlatformThreadTimes(int64_t& kernelTime, int64_t& userTime);
bool PlatformProcessTimes(int64_t& kernelTime, int64_t& userTime);
