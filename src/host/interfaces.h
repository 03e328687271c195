#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek {

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;

  bool operator==(const IPAddress&) const = default;
};

// One address configured on a network interface.
struct InterfaceAddress {
  std::string interfaceName;
  IPAddress ip;
};

// Lists the host's interface addresses in the order the system reports them;
// nothing when the listing itself fails. A parameter wherever it is used, so
// tests can describe any host.
using InterfaceLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The system's list (getifaddrs): IPv4 and IPv6 entries that carry a network
// prefix; link-layer and address-less entries are not addresses.
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses();

// A textual IPv4 (dotted decimal) or IPv6 address, nothing for anything else.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// 127.0.0.0/8, its IPv4-mapped form, and ::1.
bool isLoopback(const IPAddress& ip);

// The dotted-decimal text of a 4-byte address or of a 16-byte IPv4-mapped
// address (::ffff:a.b.c.d); nothing for any other address.
std::optional<std::string> ipv4Text(const IPAddress& ip);

// A 16-byte address that is not an IPv4-mapped one.
bool isTrueIPv6(const IPAddress& ip);

}  // namespace tarvek
