/*
 * Parses, classifies and converts IP addresses held as IPAddress values: 4 bytes for IPv4 or 16
 * for IPv6, network order. The shared kMappedPrefix ties three helpers together: toIPv6 writes it,
 * while isLoopback and ipv4Text read through it, so a 4-byte address and its 16-byte mapped form
 * give the same answers.
 */
#include "core/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

namespace tarvek {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isIPv4Mapped(const IPAddress& ip) {
  return ip.size == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.bytes.begin());
}

}  // namespace

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  // Longer than any address text: no need to copy it for inet_pton.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(text);
  if (z.find('\0') != std::string::npos) return std::nullopt;
  IPAddress ip;
  // An IPv4 result fills only bytes 0 to 3; the other twelve stay zero from the default.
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
  // Byte 12 is the first byte of the embedded IPv4 address.
  if (isIPv4Mapped(ip)) return ip.bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

IPAddress toIPv6(const IPAddress& ip) {
  if (ip.size != 4) return ip;
  IPAddress out;
  out.size = 16;
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), out.bytes.begin());
  std::copy(ip.bytes.begin(), ip.bytes.begin() + 4, out.bytes.begin() + 12);
  return out;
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

// An IPv4-mapped address counts as IPv4 here, not as IPv6.
bool isTrueIPv6(const IPAddress& ip) { return ip.size == 16 && !isIPv4Mapped(ip); }

}  // namespace tarvek
