#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_address.h"

namespace tarvek {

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

}  // namespace tarvek
