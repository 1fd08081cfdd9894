// IPv4 sockets for the log back-ends: dotted addresses only, a bounded TCP connect, whole
// sends without SIGPIPE, non-blocking UDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A dotted IPv4 address in network byte order; false for text that is not one, and for
// 0.0.0.0 and 255.255.255.255 (no host names are resolved).
bool PlatformParseDottedIPv4(const char* text, uint32_t& address);

// A blocking TCP socket connected within timeoutMs, or -1.
int PlatformTcpConnect(uint32_t address, uint16_t port, int32_t timeoutMs);
// Sends every byte, continuing partial sends; false once the peer is gone or a send fails.
bool PlatformSendAll(int socket, const void* data, size_t size);

// A non-blocking UDP socket, or -1.
int PlatformUdpSocket();
enum class PlatformSendResult { sent, wouldBlock, failed };
// One datagram gathered from the pieces.
PlatformSendResult PlatformSendDatagram(int socket, uint32_t address, uint16_t port,
                                        std::span<const std::span<const uint8_t>> pieces);

void PlatformShutdownSocket(int socket);
void PlatformCloseSocket(int socket);

// Fills the buffer from the kernel's random source; false when it cannot.
bool PlatformRandomBytes(void* buffer, size_t size);
