// The process's own IPv4 TCP connections (listeners left out), read from the kernel's socket
// diagnostics: addresses, state and, when asked, the kernel's statistics of each.
#pragma once

#include <linux/tcp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct PlatformTcpConnection {
  uint32_t state = 0;  // as the system's TCP table numbers states (5: established)
  uint32_t localAddress = 0, remoteAddress = 0;  // network byte order
  uint16_t localPort = 0, remotePort = 0;        // host byte order
  uint64_t inode = 0;
  uint32_t receiveQueue = 0;  // bytes received, not yet read by the process
  bool hasInfo = false;
  tcp_info info{};  // fields the kernel did not send are 0
};

// The connections whose socket is one of this process's descriptors; with statistics, each
// carries the kernel's tcp_info. False with errno when the kernel could not be asked.
bool PlatformOwnTcpConnections(bool withStatistics, std::vector<PlatformTcpConnection>& out);

// Reads one buffer of a socket-diagnostics dump reply, appending its IPv4 TCP records; never
// reads past the buffer. Answers 1 when the dump goes on, 0 at its end, -1 on an error reply.
int PlatformParseTcpDiagReply(const uint8_t* data, size_t size,
                              std::vector<PlatformTcpConnection>& out);
