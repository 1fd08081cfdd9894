// A value that readers on any thread take whole while a writer replaces it: a reader copies
// the pointer under a short lock and then works on its copy, which stays valid however often
// the value is replaced meanwhile. (The lock only guards the pointer copy; nothing is probed
// or read while it is held.)
#pragma once

#include <memory>
#include <mutex>

template <class T>
class VellSnapshot {
 public:
  explicit VellSnapshot(std::shared_ptr<const T> value) : m_value(std::move(value)) {}

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }

  void Store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(m_mutex);
      m_value.swap(value);
    }
    // value now holds the replaced one: released here, outside the lock.
  }

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<const T> m_value;
};
