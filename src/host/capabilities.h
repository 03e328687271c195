#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "caddy/routes.h"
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
// kCaddyPresenceTimeout (a reply body past kCaddyReplyLimit counts as none).
bool httpAnswers(const std::string& url);

struct CapabilityOptions {
  HostPaths paths;
  // The Caddy admin base URL; empty means CADDY_ADMIN_URL, read at each use.
  std::string caddyAdminURL;
  // The presence test of the admin interface, given the full URL to ask.
  std::function<bool(const std::string& url)> caddyAnswers = httpAnswers;
  InterfaceLister listInterfaces = listInterfaceAddresses;
};

// What the node can do, for the heartbeat: a subset of Docker, Caddy,
// PostgreSQL, SSD, IPv6, Backup in that order, possibly empty. A test that
// cannot be carried out counts as not met.
std::vector<std::string> getCapabilities(const CapabilityOptions& options = {});

}  // namespace tarvek
