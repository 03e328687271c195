#pragma once

#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/messages.h"
#include "host/capabilities.h"
#include "host/geo.h"
#include "host/paths.h"
#include "host/probes.h"

namespace tarvek {

// Where the heartbeat inventory looks. The defaults are the agent's own node.
struct InventoryOptions {
  HostPaths paths;
  PublicIPOptions publicIP;
  CapabilityOptions capabilities;
  GeoLocatorOptions geo;
  std::string agentRegion;  // AGENT_REGION as set; empty or "auto" means detect
  std::string tz;           // TZ, the last fallback of the time-zone name
  std::string hostname;     // the node's name, read once by the entry
};

// The node's inventory for each heartbeat. It owns the region and location
// caches, so it belongs to the agent loop's thread alone.
class HeartbeatInventory {
 public:
  explicit HeartbeatInventory(InventoryOptions options);

  // Every field of the heartbeat but its status and version.
  VPSMetadata gather();

 private:
  InventoryOptions options_;
  GeoLocator geo_;
  int64_t cpuCores_;
};

}  // namespace tarvek
