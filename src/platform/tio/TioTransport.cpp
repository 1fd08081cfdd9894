// Connections, their I/O threads and the exported transport functions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Tio.h"
#include "TioFrame.h"
#include "TioTransport.h"

namespace tio {
namespace {

constexpr size_t kMaxQueuedOutput = 8u << 20;
constexpr size_t kMaxWaitingPackets = 1024;
// Bytes of received packets waiting for Receive before the connection stops reading.
constexpr size_t kMaxWaitingBytes = 8u << 20;
constexpr int kIoThreadCount = 4;
// Bytes one readiness event reads before the thread serves its other connections.
constexpr size_t kReadBurst = 256u << 10;
// Free room offered to each recv.
constexpr size_t kReadSize = 64u << 10;
// A send this soon after the connection's last direct write joins the output the I/O thread
// writes in one go, so a burst costs a system call per batch instead of per packet while a
// lone packet still leaves at once.
constexpr std::chrono::microseconds kBurstGap{50};

std::atomic<TioPacketCallback> s_hook{nullptr};
std::atomic<TioLogCallback> s_errorLog{nullptr};
std::atomic<TioLogCallback> s_statusLog{nullptr};
std::atomic<int> s_wakeupMethod{TIO_WAKEUP_DYNAMIC};
std::atomic<uint64_t> s_sendPacketCalls{0};
std::atomic<uint64_t> s_sendFormattedCalls{0};
std::atomic<int64_t> s_nextHandle{1};

void Log(std::atomic<TioLogCallback>& sink, bool isError, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Log(std::atomic<TioLogCallback>& sink, bool isError, const char* format, ...) {
  TioLogCallback callback = sink.load();
  if (!callback && !isError) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (callback)
    callback(text);
  else
    std::fprintf(stderr, "tio: %s\n", text);
}

class IoThread;

struct Connection {
  int64_t descriptor = 0;
  IoThread* thread = nullptr;

  // The socket, its epoll interest and the output not yet written.
  std::mutex sendMutex;
  int fd = -1;
  uint32_t events = 0;  // the epoll interest; 0 when not watched
  std::vector<uint8_t> out;
  size_t outOffset = 0;
  std::chrono::steady_clock::time_point lastDirectWrite{};

  // Packets waiting for Receive.
  std::mutex inboxMutex;
  std::condition_variable inboxReady;
  std::deque<ReceivedPacket> inbox;
  size_t inboxBytes = 0;
  // Reading stops while the inbox is full (changed under the inbox mutex).
  std::atomic<bool> readPaused{false};
  // InboxFull() as of the inbox's last change, so frames the hook takes need no lock.
  std::atomic<bool> inboxFull{false};

  std::atomic<bool> closed{false};

  // Bytes read and not yet framed, in [inBegin, inEnd) of a buffer that is never
  // zero-filled; the owning I/O thread's alone.
  std::unique_ptr<uint8_t[]> in;
  size_t inCapacity = 0;
  size_t inBegin = 0;
  size_t inEnd = 0;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  size_t Queued() const { return out.size() - outOffset; }
  // Whether the next send writes at once: only behind empty output (so frames keep their
  // order) and not a moment after the last direct write. Under the send mutex.
  bool TakeDirectWrite() {
    if (Queued() > 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDirectWrite < kBurstGap) return false;
    lastDirectWrite = now;
    return true;
  }
  // Writes queued output until the socket takes no more; under the send mutex.
  void WriteQueued() {
    while (fd >= 0 && Queued() > 0) {
      const ssize_t n = ::send(fd, out.data() + outOffset, Queued(), MSG_NOSIGNAL);
      if (n > 0) {
        outOffset += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // A write error: the read side sees the same failure and closes.
      break;
    }
    out.clear();
    outOffset = 0;
  }
  // Full by count or by bytes; under the inbox mutex.
  bool InboxFull() const {
    return inbox.size() >= kMaxWaitingPackets || inboxBytes >= kMaxWaitingBytes;
  }
  void NoteInboxChanged() { inboxFull.store(InboxFull(), std::memory_order_release); }
  size_t Unframed() const { return inEnd - inBegin; }
  // Room for one recv after the unframed bytes, which move to the front when that is needed.
  uint8_t* ReadRoom() {
    if (inBegin == inEnd) inBegin = inEnd = 0;
    if (inCapacity - inEnd >= kReadSize) return in.get() + inEnd;
    const size_t kept = Unframed();
    if (kept + kReadSize > inCapacity) {
      const size_t capacity = std::max(kept + kReadSize, 2 * inCapacity);
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (kept) std::memcpy(grown.get(), in.get() + inBegin, kept);
      in = std::move(grown);
      inCapacity = capacity;
    } else if (kept) {
      std::memmove(in.get(), in.get() + inBegin, kept);
    }
    inBegin = 0;
    inEnd = kept;
    return in.get() + inEnd;
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

std::shared_mutex s_registryMutex;
std::unordered_map<int64_t, ConnectionPtr> s_connections;
std::unordered_map<int64_t, int> s_listeners;

ConnectionPtr Find(int64_t descriptor) {
  std::shared_lock lock(s_registryMutex);
  auto it = s_connections.find(descriptor);
  return it == s_connections.end() ? nullptr : it->second;
}

// One epoll loop serving its share of the connections. Work posted from other threads
// (a paused connection that may read again) arrives through an eventfd.
class IoThread {
 public:
  IoThread()
      : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // descriptors start at 1
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    m_thread = std::thread([this] { Run(); });
  }
  ~IoThread() {
    Stop();
    ::close(m_epoll);
    ::close(m_wake);
  }
  void Stop() {
    if (!m_thread.joinable()) return;
    m_stop.store(true);
    Signal();
    m_thread.join();
  }

  // The epoll interest the connection's state asks for: input unless paused, output while
  // some is queued; a connection that wants neither is not watched at all, so a hung-up
  // socket cannot spin the loop. Under the connection's send mutex.
  void Rearm(Connection& c) {
    if (c.fd < 0 || c.closed.load()) return;
    uint32_t events = c.readPaused.load() ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
    if (c.Queued() > 0) events |= EPOLLOUT;
    if (events == c.events) return;
    if (events == 0) {
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    } else {
      epoll_event ev{};
      ev.events = events;
      ev.data.u64 = static_cast<uint64_t>(c.descriptor);
      epoll_ctl(m_epoll, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.events = events;
  }
  void Forget(Connection& c) {
    if (c.events) epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.events = 0;
  }

  void PostResume(int64_t descriptor) {
    {
      std::lock_guard lock(m_postedMutex);
      m_posted.push_back(descriptor);
    }
    Signal();
  }

 private:
  void Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
  }
  void Run();
  void OnReadable(const ConnectionPtr& c);
  void OnWritable(const ConnectionPtr& c);
  // Hands complete frames to the hook or the inbox; false when reading must pause.
  bool DeliverFrames(Connection& c);
  void CloseFromPeer(Connection& c, const char* why);

  int m_epoll;
  int m_wake;
  std::atomic<bool> m_stop{false};
  std::mutex m_postedMutex;
  std::vector<int64_t> m_posted;
  std::thread m_thread;
};

std::mutex s_threadsMutex;
std::vector<std::unique_ptr<IoThread>> s_threads;
std::atomic<uint32_t> s_nextThread{0};
bool s_atexitRegistered = false;

IoThread* PickThread() {
  std::lock_guard lock(s_threadsMutex);
  if (s_threads.empty()) {
    for (int i = 0; i < kIoThreadCount; ++i) s_threads.push_back(std::make_unique<IoThread>());
    if (!s_atexitRegistered) {
      s_atexitRegistered = true;
      // Registered after the statics above exist, so it runs before their destructors.
      std::atexit(TioShutdown);
    }
  }
  return s_threads[s_nextThread.fetch_add(1) % s_threads.size()].get();
}

void MarkClosed(Connection& c) {
  {
    std::lock_guard lock(c.inboxMutex);
    c.closed.store(true);
  }
  c.inboxReady.notify_all();
}

void IoThread::CloseFromPeer(Connection& c, const char* why) {
  {
    std::lock_guard lock(c.sendMutex);
    if (c.fd >= 0) {
      Forget(c);
      ::close(c.fd);
      c.fd = -1;
    }
    c.out.clear();
    c.outOffset = 0;
  }
  if (why)
    Log(s_statusLog, false, "connection %lld closed: %s", static_cast<long long>(c.descriptor),
        why);
  MarkClosed(c);
}

bool IoThread::DeliverFrames(Connection& c) {
  for (;;) {
    // Only this thread fills the inbox, so a stale value can only be a full one, which the
    // caller checks again under the mutex.
    if (c.inboxFull.load(std::memory_order_acquire)) return false;
    Frame frame;
    const char* error = nullptr;
    const FrameStatus status = NextFrame(c.in.get() + c.inBegin, c.Unframed(), &frame, &error);
    if (status == FrameStatus::kNeedMore) break;
    if (status == FrameStatus::kBad) {
      Log(s_errorLog, true, "connection %lld: %s; closing it", static_cast<long long>(c.descriptor),
          error);
      CloseFromPeer(c, nullptr);
      return false;
    }
    c.inBegin += frame.size;
    TioPacketCallback hook = s_hook.load();
    if (hook && hook(c.descriptor, frame.payload, static_cast<int32_t>(frame.payloadLength),
                     frame.header, static_cast<int32_t>(frame.headerLength)))
      continue;
    ReceivedPacket packet{
        std::string(reinterpret_cast<const char*>(frame.header), frame.headerLength),
        std::string(reinterpret_cast<const char*>(frame.payload), frame.payloadLength)};
    {
      std::lock_guard lock(c.inboxMutex);
      c.inboxBytes += packet.header.size() + packet.payload.size();
      c.inbox.push_back(std::move(packet));
      c.NoteInboxChanged();
    }
    c.inboxReady.notify_one();
  }
  return true;
}

void IoThread::OnReadable(const ConnectionPtr& c) {
  if (c->fd < 0 || c->readPaused.load()) return;
  size_t taken = 0;
  bool full = false;
  while (taken < kReadBurst) {
    if (!DeliverFrames(*c)) {
      full = c->fd >= 0;
      break;
    }
    uint8_t* room = c->ReadRoom();
    const ssize_t n = ::recv(c->fd, room, kReadSize, 0);
    if (n > 0) {
      c->inEnd += static_cast<size_t>(n);
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // The peer is gone: what it sent whole is kept, a frame it broke off is not.
    if (!DeliverFrames(*c) && c->fd >= 0) {
      full = true;
      break;
    }
    if (c->fd < 0) return;
    const bool midFrame = c->Unframed() > 0;
    CloseFromPeer(*c, midFrame ? "peer closed in the middle of a frame" : "peer closed");
    return;
  }
  if (!full && !DeliverFrames(*c)) full = c->fd >= 0;
  if (!full) return;
  {
    std::lock_guard lock(c->inboxMutex);
    if (!c->InboxFull()) {
      // Room was made meanwhile: carry on from the loop.
      PostResume(c->descriptor);
      return;
    }
    c->readPaused.store(true);
  }
  std::lock_guard sendLock(c->sendMutex);
  Rearm(*c);
}

void IoThread::OnWritable(const ConnectionPtr& c) {
  std::lock_guard lock(c->sendMutex);
  c->WriteQueued();
  Rearm(*c);
}

void IoThread::Run() {
  epoll_event events[64];
  while (!m_stop.load()) {
    const int n = epoll_wait(m_epoll, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int64_t descriptor = static_cast<int64_t>(events[i].data.u64);
      if (descriptor == 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(m_wake, &count, sizeof count);
        std::vector<int64_t> posted;
        {
          std::lock_guard lock(m_postedMutex);
          posted.swap(m_posted);
        }
        for (int64_t d : posted)
          if (ConnectionPtr c = Find(d)) OnReadable(c);
        continue;
      }
      ConnectionPtr c = Find(descriptor);
      if (!c) continue;
      if (events[i].events & EPOLLOUT) OnWritable(c);
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) OnReadable(c);
    }
  }
}

bool SetNoDelay(int fd) {
  const int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

int64_t Adopt(int fd) {
  SetNoDelay(fd);
  auto c = std::make_shared<Connection>();
  c->descriptor = s_nextHandle.fetch_add(1);
  c->fd = fd;
  c->thread = PickThread();
  {
    std::unique_lock lock(s_registryMutex);
    s_connections.emplace(c->descriptor, c);
  }
  std::lock_guard lock(c->sendMutex);
  c->thread->Rearm(*c);
  return c->descriptor;
}

// Writes what it can of the pieces at once and queues the rest whole, so frames never
// interleave; false, with nothing queued, beyond the output limit or once closed.
bool Send(int64_t descriptor, const iovec* pieces, int count, size_t total) {
  ConnectionPtr c = Find(descriptor);
  if (!c) return false;
  std::lock_guard lock(c->sendMutex);
  if (c->fd < 0 || c->closed.load()) return false;
  // A burst can fill the queue faster than the I/O thread drains it: the caller writes what
  // the socket takes before the bound refuses a packet a direct write would have sent.
  if (c->Queued() + total > kMaxQueuedOutput) c->WriteQueued();
  if (c->Queued() + total > kMaxQueuedOutput) return false;
  size_t written = 0;
  if (c->TakeDirectWrite()) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
      n = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    written = n > 0 ? static_cast<size_t>(n) : 0;
    c->out.clear();
    c->outOffset = 0;
  }
  if (written == total) return true;
  size_t skip = written;
  for (int i = 0; i < count; ++i) {
    const size_t len = pieces[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    const auto* base = static_cast<const uint8_t*>(pieces[i].iov_base);
    c->out.insert(c->out.end(), base + skip, base + len);
    skip = 0;
  }
  c->thread->Rearm(*c);
  return true;
}

int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r >= 0 || errno != EINTR) return r;
  }
}

addrinfo* Resolve(const char* host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = (passive ? AI_PASSIVE : 0) | AI_NUMERICSERV;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &result);
  if (rc != 0) {
    errno = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return nullptr;
  }
  return result;
}

// The first address of host:port on which `ready` (fd, address) makes a non-blocking socket
// usable: the socket, or -1 with errno (the last failure, else `noneError`).
template <class Ready>
int FirstUsableSocket(const char* host, int port, bool passive, int noneError, Ready ready) {
  addrinfo* addresses = Resolve(host, port, passive);
  if (!addresses) return -1;
  int fd = -1;
  int error = noneError;
  for (addrinfo* a = addresses; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = ready(fd, *a);
    if (error != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace

ReceiveStatus Receive(int64_t descriptor, int timeoutMs, ReceivedPacket* packet) {
  ConnectionPtr c = Find(descriptor);
  if (!c) return ReceiveStatus::kClosed;
  std::unique_lock lock(c->inboxMutex);
  c->inboxReady.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return !c->inbox.empty() || c->closed.load(); });
  if (c->inbox.empty()) return c->closed.load() ? ReceiveStatus::kClosed : ReceiveStatus::kTimeout;
  *packet = std::move(c->inbox.front());
  c->inbox.pop_front();
  c->inboxBytes -= packet->header.size() + packet->payload.size();
  c->NoteInboxChanged();
  if (c->readPaused.load() && !c->InboxFull()) {
    c->readPaused.store(false);
    lock.unlock();
    {
      std::lock_guard sendLock(c->sendMutex);
      c->thread->Rearm(*c);
    }
    // Frames already read may be waiting in the connection's buffer.
    c->thread->PostResume(descriptor);
  }
  return ReceiveStatus::kPacket;
}

uint64_t SendPacketCalls() {
  return s_sendPacketCalls.load();
}
uint64_t SendFormattedCalls() {
  return s_sendFormattedCalls.load();
}

}  // namespace tio

using namespace tio;

extern "C" {

void TioAddPacketCallbackPostDecompress(TioPacketCallback hook) {
  s_hook.store(hook);
}

bool TioSendPacket(int64_t descriptor, const void* payload, int32_t payloadLength,
                   const void* header, int32_t headerLength) {
  s_sendPacketCalls.fetch_add(1, std::memory_order_relaxed);
  if (payloadLength < 0 || headerLength < 0) return false;
  const size_t total =
      FrameSize(static_cast<size_t>(headerLength), static_cast<size_t>(payloadLength));
  if (total == 0) return false;
  uint8_t prefix[kPrefixSize];
  WritePrefix(prefix, static_cast<size_t>(headerLength), static_cast<size_t>(payloadLength));
  const iovec pieces[3] = {{prefix, kPrefixSize},
                           {const_cast<void*>(header), static_cast<size_t>(headerLength)},
                           {const_cast<void*>(payload), static_cast<size_t>(payloadLength)}};
  return Send(descriptor, pieces, 3, total);
}

int32_t TioGetMaxPacketsize(int32_t payloadLength, int32_t headerLength) {
  // Sized in 64 bits by the frame rules: a packet no frame can carry has no size (-1).
  if (payloadLength < 0 || headerLength < 0) return -1;
  const size_t total =
      FrameSize(static_cast<size_t>(headerLength), static_cast<size_t>(payloadLength));
  return total == 0 ? -1 : static_cast<int32_t>(total);
}

int32_t TioFormatPacket(void* destination, const void* payload, int32_t payloadLength,
                        const void* header, int32_t headerLength) {
  if (payloadLength < 0 || headerLength < 0) return 0;
  const size_t total =
      FrameSize(static_cast<size_t>(headerLength), static_cast<size_t>(payloadLength));
  if (total == 0) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  WritePrefix(out, static_cast<size_t>(headerLength), static_cast<size_t>(payloadLength));
  if (headerLength) std::memcpy(out + kPrefixSize, header, static_cast<size_t>(headerLength));
  if (payloadLength)
    std::memcpy(out + kPrefixSize + headerLength, payload, static_cast<size_t>(payloadLength));
  return static_cast<int32_t>(total);
}

bool TioSendFormattedPacket(int64_t descriptor, const void* bytes, int32_t length) {
  s_sendFormattedCalls.fetch_add(1, std::memory_order_relaxed);
  if (length < 0) return false;
  if (length == 0) return true;
  const iovec piece = {const_cast<void*>(bytes), static_cast<size_t>(length)};
  return Send(descriptor, &piece, 1, static_cast<size_t>(length));
}

void TioSetErrorLogCallback(TioLogCallback callback) {
  s_errorLog.store(callback);
}
void TioSetStatusLogCallback(TioLogCallback callback) {
  s_statusLog.store(callback);
}
void TioSetWakeupMethod(int method) {
  s_wakeupMethod.store(method);
}
int TioGetWakeupMethodNumber(void) {
  return s_wakeupMethod.load();
}
PyObject* TioGetWakeupMethod(PyObject*, PyObject*) {
  return PyLong_FromLong(s_wakeupMethod.load());
}

int64_t TioListen(const char* host, int port, int* boundPort) {
  const int fd = FirstUsableSocket(host, port, true, EADDRNOTAVAIL, [](int s, const addrinfo& a) {
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(s, a.ai_addr, a.ai_addrlen) < 0 || ::listen(s, 128) < 0 ? errno : 0;
  });
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  if (boundPort)
    *boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const int64_t handle = s_nextHandle.fetch_add(1);
  std::unique_lock lock(s_registryMutex);
  s_listeners.emplace(handle, fd);
  return handle;
}

int64_t TioAccept(int64_t listener, int timeoutMs) {
  int fd = -1;
  {
    std::shared_lock lock(s_registryMutex);
    auto it = s_listeners.find(listener);
    if (it == s_listeners.end()) {
      errno = EBADF;
      return -1;
    }
    fd = it->second;
  }
  // (A listener closed while this waits makes poll or accept fail with an error.)
  const int ready = WaitFor(fd, POLLIN, timeoutMs);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (conn < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return Adopt(conn);
}

int64_t TioConnect(const char* host, int port, int timeoutMs) {
  const int fd =
      FirstUsableSocket(host, port, false, ECONNREFUSED, [timeoutMs](int s, const addrinfo& a) {
        if (::connect(s, a.ai_addr, a.ai_addrlen) == 0) return 0;
        if (errno != EINPROGRESS) return errno;
        const int ready = WaitFor(s, POLLOUT, timeoutMs);
        if (ready == 0) return ETIMEDOUT;
        if (ready < 0) return errno;
        int error = 0;
        socklen_t length = sizeof error;
        return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) < 0 ? errno : error;
      });
  if (fd < 0) return -1;
  return Adopt(fd);
}

void TioCloseListener(int64_t listener) {
  std::unique_lock lock(s_registryMutex);
  auto it = s_listeners.find(listener);
  if (it == s_listeners.end()) return;
  ::close(it->second);
  s_listeners.erase(it);
}

void TioClose(int64_t descriptor) {
  ConnectionPtr c;
  {
    std::unique_lock lock(s_registryMutex);
    auto it = s_connections.find(descriptor);
    if (it == s_connections.end()) return;
    c = std::move(it->second);
    s_connections.erase(it);
  }
  {
    std::lock_guard lock(c->sendMutex);
    // The I/O thread may be reading the socket: it is shut down here and closed with the last
    // reference. Output a burst left queued goes first, as far as the socket takes it.
    if (c->fd >= 0) {
      c->WriteQueued();
      c->thread->Forget(*c);
      ::shutdown(c->fd, SHUT_RDWR);
    }
    c->closed.store(true);
    c->out.clear();
    c->outOffset = 0;
  }
  MarkClosed(*c);
}

bool TioIsOpen(int64_t descriptor) {
  ConnectionPtr c = Find(descriptor);
  return c && !c->closed.load();
}

bool TioSetSendBufferSize(int64_t descriptor, int bytes) {
  ConnectionPtr c = Find(descriptor);
  if (!c) return false;
  std::lock_guard lock(c->sendMutex);
  return c->fd >= 0 && setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

void TioShutdown(void) {
  std::vector<std::unique_ptr<IoThread>> threads;
  {
    std::lock_guard lock(s_threadsMutex);
    threads.swap(s_threads);
  }
  for (auto& t : threads) t->Stop();
  std::unordered_map<int64_t, ConnectionPtr> connections;
  {
    std::unique_lock lock(s_registryMutex);
    connections.swap(s_connections);
    for (auto& [handle, fd] : s_listeners) ::close(fd);
    s_listeners.clear();
  }
  for (auto& [d, c] : connections) {
    {
      // Output a burst left queued goes first, as on TioClose.
      std::lock_guard lock(c->sendMutex);
      c->WriteQueued();
    }
    MarkClosed(*c);
  }
  // Connections drop here (sockets close); the threads' epoll handles with `threads`.
}

}  // extern "C"
