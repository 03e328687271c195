/*
 * Lists the host's IPv4 and IPv6 addresses from getifaddrs, one entry per address with its
 * interface name; entries of other families are dropped.
 */
#include "host/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tarvek {
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  // A failed call gives nothing, which is different from an empty list.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface can appear without an address; such entries, and those without a netmask, are
    // skipped.
    if (!it->ifa_addr || !it->ifa_netmask) continue;
    InterfaceAddress entry;
    entry.interfaceName = it->ifa_name ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // Copied as stored, in network byte order.
      std::memcpy(entry.ip.bytes.data(), &in->sin_addr, 4);
      entry.ip.size = 4;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(entry.ip.bytes.data(), &in6->sin6_addr, 16);
      entry.ip.size = 16;
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tarvek
