/*
 * Merges the per-address entries of getifaddrs into one adapter per interface name, adds gateways
 * from the kernel's routing table and hands the result out sorted by index. The map keyed by name
 * joins the two sources, since route rows name their interface. Gateways are added after the
 * filtering, so routes through loopback or a dropped interface find no adapter and are skipped.
 */
#include "PlatformNetworkAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "PlatformProcFile.h"

namespace {

constexpr uint32_t kTypeEthernet = 6;
constexpr uint32_t kTypeOther = 1;
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{networkOrder};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A missing or non-IPv4 address gives 0, which Dotted prints as 0.0.0.0.
uint32_t AddressOf(const sockaddr* s) {
  return s && s->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr
                                      : 0;
}

// Rows of /proc/net/route with a gateway: interface, destination, gateway, flags, ..., mask.
void AddGateways(std::map<std::string, PlatformNetworkAdapter>& adapters) {
  std::string table;
  if (!PlatformReadSmallFile("/proc/net/route", table)) return;
  // The position rests on the newline before the next row, so this first search also skips the
  // heading line.
  size_t at = table.find('\n');
  while (at != std::string::npos && at + 1 < table.size()) {
    const size_t end = std::min(table.find('\n', at + 1), table.size());
    std::string_view line(table.data() + at + 1, end - at - 1);
    at = end < table.size() ? end : std::string::npos;
    std::string_view fields[8];
    size_t count = 0;
    for (size_t p = 0; p < line.size() && count < 8;) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      const size_t q = std::min(line.find_first_of(" \t", p), line.size());
      if (q > p) fields[count++] = line.substr(p, q - p);
      p = q;
    }
    // The mask is the eighth column, so a shorter row cannot be used.
    if (count < 8) continue;
    uint32_t gateway = 0, flags = 0, mask = 0;
    const auto hex = [](std::string_view f, uint32_t& v) {
      return std::from_chars(f.data(), f.data() + f.size(), v, 16).ec == std::errc();
    };
    if (!hex(fields[2], gateway) || !hex(fields[3], flags) || !hex(fields[7], mask)) continue;
    const auto adapter = adapters.find(std::string(fields[0]));
    if (adapter == adapters.end() || !(flags & kRouteGateway)) continue;
    // The table prints addresses as the host reads the network-order word.
    adapter->second.gateways.push_back({Dotted(gateway), Dotted(mask)});
  }
}

}  // namespace

bool PlatformNetworkAdapters(std::vector<PlatformNetworkAdapter>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::map<std::string, PlatformNetworkAdapter> adapters;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    // One interface comes as several entries, one per address, so this either starts its adapter
    // or continues it.
    PlatformNetworkAdapter& adapter = adapters[i->ifa_name];
    adapter.name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      adapter.index = static_cast<uint32_t>(link->sll_ifindex);
      adapter.type = link->sll_hatype == ARPHRD_ETHER ? kTypeEthernet : kTypeOther;
      // The reported length is capped at the array's size, so a longer hardware address is cut
      // rather than read past its end.
      adapter.hardwareAddress.assign(reinterpret_cast<const char*>(link->sll_addr),
                                     std::min<size_t>(link->sll_halen, sizeof link->sll_addr));
    } else if (i->ifa_addr->sa_family == AF_INET) {
      adapter.addresses.push_back(
          {Dotted(AddressOf(i->ifa_addr)), Dotted(AddressOf(i->ifa_netmask))});
    } else if (adapter.index == 0) {
      // Other families, such as IPv6, only supply the index, and only if no link entry has set it
      // yet.
      adapter.index = if_nametoindex(i->ifa_name);
    }
  }
  // The adapters hold copies of the names and addresses, so the list can go before they are used.
  freeifaddrs(list);
  // An interface with IPv6 only and no link entry is not an adapter of the IPv4 list.
  for (auto it = adapters.begin(); it != adapters.end();)
    it = it->second.index == 0 && it->second.addresses.empty() ? adapters.erase(it) : std::next(it);
  AddGateways(adapters);
  for (auto& [name, adapter] : adapters) out.push_back(std::move(adapter));
  std::sort(out.begin(), out.end(),
            [](const PlatformNetworkAdapter& a, const PlatformNetworkAdapter& b) {
              return a.index < b.index;
            });
  return true;
}
