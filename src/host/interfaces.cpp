#include "host/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tarvek {
namespace {

bool isIPv4Mapped(const IPAddress& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size == 16 && std::equal(std::begin(kPrefix), std::end(kPrefix), ip.bytes.begin());
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_netmask) continue;
    InterfaceAddress entry;
    entry.interfaceName = it->ifa_name ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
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

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  // Longer than any address text: no need to copy it for inet_pton.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(text);
  if (z.find('\0') != std::string::npos) return std::nullopt;
  IPAddress ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IPAddress& ip) {
  if (ip.size == 4) return ip.bytes[0] == 127;
  if (ip.size != 16) return false;
  if (isIPv4Mapped(ip)) return ip.bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

std::optional<std::string> ipv4Text(const IPAddress& ip) {
  const uint8_t* b = nullptr;
  if (ip.size == 4) {
    b = ip.bytes.data();
  } else if (isIPv4Mapped(ip)) {
    b = ip.bytes.data() + 12;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(b[i]);
  }
  return out;
}

bool isTrueIPv6(const IPAddress& ip) { return ip.size == 16 && !isIPv4Mapped(ip); }

}  // namespace tarvek
