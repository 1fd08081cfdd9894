// Named objects shared between processes on one machine: a POSIX shared-memory mapping, a
// robust process-shared mutex and a manual-reset event word, each a shared-memory object
// of its own ("/" + name).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// A mapping of a named shared-memory object (mode 0600).
class PlatformSharedMemory {
 public:
  enum class CreateResult { created, alreadyExists, failed };

  PlatformSharedMemory() = default;
  ~PlatformSharedMemory() { Close(); }
  PlatformSharedMemory(const PlatformSharedMemory&) = delete;
  PlatformSharedMemory& operator=(const PlatformSharedMemory&) = delete;

  // Creates the object exclusively with this size (zero-filled) and maps it.
  CreateResult Create(const std::string& name, size_t size);
  // Opens an existing object and maps all of it; false when it is missing or cannot be mapped,
  // or when another user owns it or its mode lets others in (LastRefusal() then says so).
  bool Open(const std::string& name);
  // Why this thread's last Open refused an object it found; empty when it refused none.
  static const std::string& LastRefusal();
  // True when the object is now smaller than the mapping: touching the rest would fault.
  bool Shrunk() const;
  // Unmaps; the object itself stays until Unlink.
  void Close();
  // Removes the name (the creator does it on close); mapped views stay valid.
  static void Unlink(const std::string& name);

  uint8_t* Data() const { return m_data; }
  size_t Size() const { return m_size; }
  bool IsMapped() const { return m_data != nullptr; }

 private:
  bool Map(int fd, size_t size);
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  int m_fd = -1;  // kept while mapped, for the size test
};

// A robust, process-shared mutex at offset 0 of a 64-byte shared object. A lock whose
// previous owner died is made consistent and counts as acquired.
class PlatformNamedMutex {
 public:
  enum class LockResult { acquired, timedOut, failed };

  bool Create(const std::string& name);  // exclusive; false when it exists or fails
  bool Open(const std::string& name);
  void Close() { m_memory.Close(); }
  bool IsOpen() const { return m_memory.IsMapped(); }

  // Waits at most timeoutMs (negative: no limit), timed on CLOCK_MONOTONIC.
  LockResult Lock(int32_t timeoutMs);
  void Unlock();

 private:
  PlatformSharedMemory m_memory;
};

// A manual-reset event: a 4-byte shared word, 0 reset and 1 set. Set wakes every waiter.
class PlatformNamedEvent {
 public:
  bool Create(const std::string& name);  // exclusive, reset
  bool Open(const std::string& name);
  void Close() { m_memory.Close(); }
  bool IsOpen() const { return m_memory.IsMapped(); }

  void Set();
  void Reset();
  bool IsSet() const;
  // True once set, false after timeoutMs (negative: no limit).
  bool Wait(int32_t timeoutMs);

 private:
  std::atomic<uint32_t>* Word() const;
  PlatformSharedMemory m_memory;
};

inline constexpr size_t kPlatformNamedMutexSize = 64;
inline constexpr size_t kPlatformNamedEventSize = 4;
