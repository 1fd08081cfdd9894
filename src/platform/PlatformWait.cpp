// Eventfd events and the poll over them.
#include "PlatformWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Non-blocking, so that draining an event with nothing pending returns at once.
PlatformEvent::PlatformEvent() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PlatformEvent::~PlatformEvent() {
  if (m_fd >= 0) close(m_fd);
}

void PlatformEvent::Signal() {
  // Were the write done first, a Reset between the two steps would see the flag clear, skip the
  // drain and leave the descriptor readable.
  m_signalled.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // A full counter (EAGAIN) is still signalled; nothing else can fail on an eventfd.
  [[maybe_unused]] ssize_t written = write(m_fd, &one, sizeof one);
}

void PlatformEvent::Reset() {
  if (m_signalled.exchange(false, std::memory_order_acq_rel)) PlatformDrainEventFd(m_fd);
}

void PlatformDrainEventFd(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t got = read(fd, &value, sizeof value);
}

int PlatformWaitForAny(std::span<const PlatformWaitHandle> handles, int32_t timeoutMs) {
  constexpr size_t kMaxHandles = 8;
  if (handles.size() > kMaxHandles) return kPlatformWaitFailed;
  pollfd fds[kMaxHandles];
  // poll ignores a negative descriptor, so an event that could not be made does not show up as
  // ready.
  for (size_t i = 0; i < handles.size(); ++i) fds[i] = {handles[i].fd, POLLIN, 0};
  const int ready = poll(fds, handles.size(), timeoutMs < 0 ? -1 : timeoutMs);
  if (ready == 0) return kPlatformWaitTimeout;
  if (ready < 0) return errno == EINTR ? kPlatformWaitTimeout : kPlatformWaitFailed;
  for (size_t i = 0; i < handles.size(); ++i) {
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
      // Just the handle being returned is drained; others that are ready too stay pending for the
      // next wait.
      if (handles[i].autoReset) PlatformDrainEventFd(handles[i].fd);
      return static_cast<int>(i);
    }
  }
  return kPlatformWaitFailed;
}
