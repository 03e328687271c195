#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvek {

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;

  bool operator==(const IPAddress&) const = default;
};

// A textual IPv4 (dotted decimal) or IPv6 address, nothing for anything else.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// 127.0.0.0/8, its IPv4-mapped form, and ::1.
bool isLoopback(const IPAddress& ip);

// The 16-byte form: an IPv4 address as ::ffff:a.b.c.d, an IPv6 one unchanged.
IPAddress toIPv6(const IPAddress& ip);

// The dotted-decimal text of a 4-byte address or of a 16-byte IPv4-mapped
// address (::ffff:a.b.c.d); nothing for any other address.
std::optional<std::string> ipv4Text(const IPAddress& ip);

// A 16-byte address that is not an IPv4-mapped one.
bool isTrueIPv6(const IPAddress& ip);

}  // namespace tarvek
