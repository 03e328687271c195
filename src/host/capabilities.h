#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/interfaces.h"
#include "host/paths.h"

namespace tarvek {

// The capability names the control plane knows, in the order they are listed.
inline constexpr char kCapabilityDocker[] = "Docker";
inline constexpr char kCapabilityCaddy[] = "Caddy";
inline constexpr char kCapabilityPostgreSQL[] = "PostgreSQL";
inline constexpr char kCapabilitySSD[] = "SSD";
inline constexpr char kCapabilityIPv6[] = "IPv6";
inline constexpr char kCapabilityBackup[] = "Backup";

// The Caddy presence request is short: it holds up every heartbeat.
inline constexpr std::chrono::milliseconds kCaddyPresenceTimeout{1000};

// Whether any HTTP reply, of any status, arrives for a GET of `url` within
// kCaddyPresenceTimeout.
bool httpAnswers(const std::string& url);

struct CapabilityOptions {
  HostPaths paths;
  // CADDY_ADMIN_URL as the configuration reads it (the loop passes its Config's).
  std::string caddyAdminURL = loadCaddyAdminURL();
  // The presence test of the admin interface, given the full URL to ask.
  std::function<bool(const std::string& url)> caddyAnswers = httpAnswers;
  InterfaceLister listInterfaces = listInterfaceAddresses;

  static std::string loadCaddyAdminURL();
};

// What the node can do, for the heartbeat: a subset of Docker, Caddy,
// PostgreSQL, SSD, IPv6, Backup in that order, possibly empty. A test that
// cannot be carried out counts as not met.
std::vector<std::string> getCapabilities(const CapabilityOptions& options = {});

}  // namespace tarvek
