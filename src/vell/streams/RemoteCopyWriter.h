// Stores downloaded copies in the cache folder on a thread of its own, so that the flush which
// makes a copy whole before it gets its name is off the path of the request that downloaded it.
// Each copy still goes through PlatformStoreFileNoReplace: written, flushed, then named, so no
// process ever sees a copy that is not whole. The process waits for its queue at exit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "PlatformCacheFile.h"
#include "ZorThread.h"

class RemoteCopyWriter {
 public:
  struct Copy {
    std::string folder;
    std::string name;                  // below the folder, as PlatformStoreFileNoReplace takes it
    std::shared_ptr<const char> data;  // held until stored
    size_t size = 0;
    std::function<void(const PlatformStoreOutcome&)> done;  // on the thread that stored it
    std::string Path() const { return folder + "/" + name; }
  };

  // Queues the copy; while the queue holds more than its bound, waits for room first. Once
  // finished, stores on the caller's thread. Waits let go of the interpreter lock.
  void Store(Copy copy);
  // Returns once no copy for path (folder + "/" + name) is queued or being stored.
  void WaitFor(const std::string& path);
  // Returns once the queue is empty and nothing is being stored.
  void WaitForAll();
  bool HasPending();
  // Stores what is queued and ends the thread; later copies are stored by their callers.
  void Finish();

 private:
  void Run();
  bool HasRoomFor(size_t size) const;  // under the mutex
  template <class Ready>
  void WaitUntil(Ready ready);

  static constexpr size_t kMostQueuedBytes = size_t{256} << 20;
  static constexpr size_t kMostQueuedCopies = 4096;
  static constexpr size_t kMostPerBatch = 64;  // files held open at once

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Copy> m_queue;
  std::multiset<std::string> m_pending;  // queued or being stored
  size_t m_queuedBytes = 0;
  bool m_finished = false;
  ZorThread m_thread;
};

// The process's writer, never destroyed (copies may still be queued while statics go).
RemoteCopyWriter& VellRemoteCopyWriter();
// Stores every queued copy; for the process's exit paths.
void VellFinishStoringCopies();
