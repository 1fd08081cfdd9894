// IPv4 sockets on BSD sockets.
#include "PlatformSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The address is already in network byte order, as PlatformParseDottedIPv4 delivers it; the port
// is in host order and converted here.
sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  peer.sin_port = htons(port);
  return peer;
}

bool SetBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  // Only the one flag changes; the other status flags are written back as read.
  return fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

bool PlatformParseDottedIPv4(const char* text, uint32_t& address) {
  if (!text) return false;
  const in_addr_t parsed = inet_addr(text);
  if (parsed == INADDR_NONE || parsed == htonl(INADDR_ANY)) return false;
  address = parsed;
  return true;
}

int PlatformTcpConnect(uint32_t address, uint16_t port, int32_t timeoutMs) {
  // Non-blocking at first, so that the wait for the connection is bounded by poll instead of the
  // system's own limit.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return -1;
  const sockaddr_in peer = SocketAddress(address, port);
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // poll also reports a failed attempt as ready, so SO_ERROR decides whether the connection
    // stands. A negative timeout waits without limit.
    connected = poll(&wait, 1, timeoutMs) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  // The caller owns the returned descriptor. It is made blocking again because PlatformSendAll
  // gives up on EAGAIN instead of waiting.
  if (connected && SetBlocking(fd, true)) return fd;
  close(fd);
  return -1;
}

bool PlatformSendAll(int socket, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // send may take only part of the data, so the rest is offered again. After false, some bytes may
  // already have gone out.
  while (size > 0) {
    // Without MSG_NOSIGNAL, a connection closed by the peer could raise SIGPIPE, which ends the
    // process by default.
    const ssize_t sent = send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

int PlatformUdpSocket() {
  return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

PlatformSendResult PlatformSendDatagram(int socket, uint32_t address, uint16_t port,
                                        std::span<const std::span<const uint8_t>> pieces) {
  constexpr size_t kMaxPieces = 4;
  if (pieces.size() > kMaxPieces) return PlatformSendResult::failed;
  iovec vectors[kMaxPieces];
  // The pieces are gathered by the kernel into one datagram, in order, without first being joined
  // in a buffer. sendmsg only reads them, so casting const away is harmless.
  for (size_t i = 0; i < pieces.size(); ++i)
    vectors[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
  sockaddr_in peer = SocketAddress(address, port);
  msghdr message{};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = vectors;
  message.msg_iovlen = pieces.size();
  ssize_t sent;
  do sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent >= 0) return PlatformSendResult::sent;
  // A full send buffer is reported apart from real errors, so the caller can drop the datagram or
  // try later.
  return errno == EAGAIN || errno == EWOULDBLOCK ? PlatformSendResult::wouldBlock
                                                 : PlatformSendResult::failed;
}

// Ends traffic in both directions and wakes threads blocked on the socket, but the descriptor
// stays open until PlatformCloseSocket.
void PlatformShutdownSocket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

void PlatformCloseSocket(int socket) {
  if (socket >= 0) close(socket);
}

bool PlatformRandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // getrandom may deliver fewer bytes than asked or be interrupted. On false the buffer may be
  // partly filled and must not be used.
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}
