/*
 * Builds each heartbeat's node inventory from the host probes below the configured paths, with
 * region and location from the geolocator. The configured hostname fills both the agent ID and the
 * host name. Only the CPU count is fixed at construction; every other figure is read again at each
 * gather.
 */
#include "host/inventory.h"

#include <utility>

namespace tarvek {

HeartbeatInventory::HeartbeatInventory(InventoryOptions options)
    : options_(std::move(options)), geo_(options_.geo), cpuCores_(processorCount()) {}

VPSMetadata HeartbeatInventory::gather() {
  const HostPaths& paths = options_.paths;
  VPSMetadata m;
  MemorySpecs memory = getMemorySpecs(paths);
  DiskSpecs disk = getDiskSpecs(paths);
  m.PublicIP = getPublicIP(options_.publicIP);
  m.OSName = getOSName(paths);
  m.CPUCores = cpuCores_;
  m.CPUModel = getCPUModel(paths);
  m.Region = geo_.getRegion(options_.agentRegion);
  const GeoInfo& geo = geo_.geoInfo();
  // The TZ fallback is the configured value, whatever variable name the probe asks for.
  m.Timezone = getTimeZone(paths, [this](const char*) { return options_.tz; });
  m.Capabilities = getCapabilities(options_.capabilities);
  m.AgentID = m.Hostname = options_.hostname;
  m.TotalRAMGB = memory.TotalGB;
  m.TotalDiskGB = disk.TotalGB;
  m.City = geo.City;
  m.State = geo.Region;
  m.Country = geo.Country;
  m.CountryCode = geo.CountryCode;
  m.Latitude = geo.Latitude;
  m.Longitude = geo.Longitude;
  return m;
}

}  // namespace tarvek
