// What the Python module needs of the transport beyond the exported functions.
#pragma once

#include <cstdint>
#include <string>

namespace tio {

struct ReceivedPacket {
  std::string header;
  std::string payload;
};

enum class ReceiveStatus { kPacket, kTimeout, kClosed };

// Waits up to the timeout for a packet the hook left; kClosed once the connection is closed
// (or unknown) and nothing waits.
ReceiveStatus Receive(int64_t descriptor, int timeoutMs, ReceivedPacket* packet);

uint64_t SendPacketCalls();
uint64_t SendFormattedCalls();

}  // namespace tio
