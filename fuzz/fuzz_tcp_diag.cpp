// The socket-diagnostics reply reader: any bytes as one reply buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PlatformTcpConnections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PlatformTcpConnection> connections;
  PlatformParseTcpDiagReply(data, size, connections);
  return 0;
}
