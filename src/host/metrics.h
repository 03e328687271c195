#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/messages.h"
#include "docker/socket_client.h"
#include "host/paths.h"

namespace tarvek {

// Pure parsers of the kernel texts a snapshot reads. None of them fails: what
// does not scan stays 0.

// Busy share of all CPU time since boot, in percent, from the aggregate "cpu "
// line at the start of /proc/stat. The total is the first eight counters
// (guest time is already inside user and nice); iowait counts as busy.
double parseCPUUsage(std::string_view procStat);

struct LoadAverages {
  double Load1m = 0;
  double Load5m = 0;
  double Load15m = 0;
  bool operator==(const LoadAverages&) const = default;
};
// The first three numbers of /proc/loadavg, scanned in order until one does not.
LoadAverages parseLoadAvg(std::string_view loadavg);

// Seconds since boot: the first number of /proc/uptime.
double parseUptime(std::string_view uptime);

struct NetworkTotals {
  int64_t RX = 0;  // bytes received
  int64_t TX = 0;  // bytes sent
  bool operator==(const NetworkTotals&) const = default;
};
// Byte counters of /proc/net/dev summed over every line that mentions "eth0",
// "enp" or "tun0" anywhere (a substring test, so veth0c1d2e3 counts and ens3
// does not). Sums wrap like the signed 64-bit counters they are.
NetworkTotals parseNetDev(std::string_view netDev);

// Sockets listed in /proc/net/tcp: the "\n"-separated pieces minus the header
// and the empty piece after the final newline.
int64_t countTCPLines(std::string_view procNetTcp);

// Whether a /proc entry name is a process's: it begins with a decimal digit.
bool isProcessEntryName(std::string_view name);

// The counting probes. Each reads its source when called and gives 0 when the
// source cannot be read.

// IPv4 TCP sockets of every state, listening ones included (/proc/net/tcp).
int64_t getActiveTCPConnections(const HostPaths& paths = {});
// Directories of /proc whose name begins with a digit: every process.
int64_t getRunningProcessesCount(const HostPaths& paths = {});
// Running containers: the length of the Engine's default container listing.
int64_t getDockerActiveContainersCount(const std::string& socketPath = dockerSocketPath);

// Where a snapshot looks. The defaults are the agent's own node.
struct MetricsOptions {
  HostPaths paths;
  std::string dockerSocket = dockerSocketPath;
  // The Caddy admin base URL; empty means CADDY_ADMIN_URL, read at each snapshot.
  std::string caddyAdminURL;
};

// One snapshot of the node's load. Never fails: every figure whose source
// cannot be read stays 0 (or empty, or absent for the Caddy routes).
DetailedMetrics collectDetailedMetrics(const MetricsOptions& options = {});

}  // namespace tarvek
