#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "build_config.h"
#include "core/config.h"
#include "core/http.h"
#include "host/interfaces.h"
#include "host/paths.h"

namespace tarvek {

// What the heartbeat reports when a source says nothing usable.
inline constexpr char kOSNameFallback[] = "linux";
inline constexpr char kCPUModelFallback[] = "Desconhecido";
inline constexpr char kKernelVersionFallback[] = "unknown";
inline constexpr char kPublicIPFallback[] = "127.0.0.1";

// The IP-echo and geolocation replies are a few hundred bytes; one longer
// than this is a failed request.
inline constexpr size_t kSmallReplyLimit = 64 * 1024;

// Memory figures in gigabytes of 2^30 bytes.
struct MemorySpecs {
  double TotalGB = 0;
  double AvailableGB = 0;  // the kernel's MemAvailable estimate, not MemFree
  double UsedGB = 0;       // total - available
  double SwapTotalGB = 0;
  double SwapFreeGB = 0;
  bool operator==(const MemorySpecs&) const = default;
};

// Root file system figures in gigabytes of 2^30 bytes.
struct DiskSpecs {
  double TotalGB = 0;
  double FreeGB = 0;  // every free block, the superuser's reserve included
  double UsedGB = 0;  // total - free
  bool operator==(const DiskSpecs&) const = default;
};

// Pure parsers of each source's text. Lines are split on "\n" alone (a
// carriage return stays in its line) and the first matching line decides.
std::string parseOSName(std::string_view osRelease);
std::string parseCPUModel(std::string_view cpuinfo);
std::string parseKernelVersion(std::string_view procVersion);
MemorySpecs parseMemInfo(std::string_view meminfo);
DiskSpecs diskSpecsFromBlocks(uint64_t blocks, uint64_t freeBlocks, uint64_t blockSize);
// The zone named by the text stored in the /etc/localtime link.
std::string timeZoneFromLinkTarget(std::string_view target);

// The probes. Each reads its source below `paths` when called, keeps nothing,
// logs nothing and never fails: an unreadable or unexpected source gives the
// fallback (see above; empty text for the time zone, zeros for the figures).
std::string getOSName(const HostPaths& paths = {});
// /etc/timezone, else the /etc/localtime link, else TZ.
std::string getTimeZone(const HostPaths& paths = {}, const EnvReader& env = systemEnv);
std::string getCPUModel(const HostPaths& paths = {});
std::string getKernelVersion(const HostPaths& paths = {});
MemorySpecs getMemorySpecs(const HostPaths& paths = {});
// statfs of the root directory.
DiskSpecs getDiskSpecs(const HostPaths& paths = {});

// The node's name as the kernel reports it; empty when it cannot be had.
std::string getHostName();

// The logical processors this process may run on (its affinity set), at least 1.
int64_t processorCount();

struct PublicIPOptions {
  std::string echoURL = build::kIPEchoURL;
  std::chrono::milliseconds timeout{5000};
  size_t maxReplyBytes = kSmallReplyLimit;
  ProxySettings proxy = ProxySettings::fromEnvironment();
  InterfaceLister listInterfaces = listInterfaceAddresses;
};

// The echo reply taken as the node's address: only a 200 whose whole body,
// trimmed, is an IPv4 or IPv6 address. An error page, a cut-off body or any
// other text is no address.
std::optional<std::string> publicIPFromEcho(const HttpReply& reply);

// The first non-loopback address with an IPv4 form, in dotted decimal, or
// "127.0.0.1" when there is none.
std::string firstLocalIPv4(const std::vector<InterfaceAddress>& addresses);

// The address the echo service sees, else the first local IPv4 address, else
// "127.0.0.1". Waits at most the options' time limit on the network.
std::string getPublicIP(const PublicIPOptions& options = {});

}  // namespace tarvek
