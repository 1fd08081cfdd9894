// The machine's network adapters, loopback left out: IPv4 addresses, hardware address, index,
// type and the gateways of the IPv4 routing table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlatformAdapterAddress {
  std::string address, mask;  // dotted
};

struct PlatformNetworkAdapter {
  std::string name;
  std::string hardwareAddress;  // raw bytes
  uint32_t index = 0;
  uint32_t type = 1;  // 6: Ethernet, 1: other
  std::vector<PlatformAdapterAddress> addresses;
  std::vector<PlatformAdapterAddress> gateways;
};

// In interface-index order; false with errno when the interfaces cannot be listed.
bool PlatformNetworkAdapters(std::vector<PlatformNetworkAdapter>& out);
