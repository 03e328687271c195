#include "host/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "caddy/routes.h"
#include "core/scan.h"
#include "docker/container_list.h"
#include "host/probes.h"

namespace tarvek {
namespace {

constexpr char kProcStat[] = "/proc/stat";
constexpr char kProcLoadAvg[] = "/proc/loadavg";
constexpr char kProcUptime[] = "/proc/uptime";
constexpr char kProcNetDev[] = "/proc/net/dev";
constexpr char kProcNetTcp[] = "/proc/net/tcp";
constexpr char kProc[] = "/proc";
constexpr char kRunningContainersPath[] = "/containers/json";

constexpr std::string_view kCPUPrefix = "cpu";
constexpr std::array<std::string_view, 3> kSelectedInterfaces = {"eth0", "enp", "tun0"};

// The socket table is counted as it streams in, so its size costs no memory;
// the bound only stops an endless source. 256 MiB is some 1.7 million sockets.
constexpr size_t kMaxSocketTableBytes = size_t{256} << 20;

// Signed 64-bit arithmetic that wraps instead of overflowing, as the counters
// of the record do: absurd counters give an absurd figure, never undefined behaviour.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

bool isTextSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a line, split at runs of white space, up to `out.size()` of them;
// the number of words in the whole line.
template <size_t N>
size_t splitWords(std::string_view line, std::array<std::string_view, N>& out) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isTextSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !isTextSpace(line[i])) ++i;
    if (count < N) out[count] = line.substr(start, i - start);
    ++count;
  }
  return count;
}

// A word scanned with "%d": its leading number, or 0 when it has none.
int64_t wordValue(std::string_view word) { return scanInt(word).value_or(0); }

}  // namespace

double parseCPUUsage(std::string_view procStat) {
  // Scanned like "cpu  %d %d %d %d %d %d %d %d %d %d": counters read before the
  // line ends (or stops scanning) keep their values, the rest stay 0.
  std::array<int64_t, 10> counters{};
  std::string_view s = procStat;
  if (s.starts_with(kCPUPrefix)) {
    s.remove_prefix(kCPUPrefix.size());
    for (int64_t& counter : counters) {
      if (!matchBlanks(s)) break;
      auto value = scanInt(s);
      if (!value) break;
      counter = *value;
    }
  }
  int64_t total = 0;
  for (size_t i = 0; i < 8; ++i) total = wrappingAdd(total, counters[i]);
  if (total <= 0) return 0;
  const int64_t busy = wrappingSub(total, counters[3]);
  return static_cast<double>(busy) / static_cast<double>(total) * 100;
}

LoadAverages parseLoadAvg(std::string_view loadavg) {
  LoadAverages load;
  std::string_view s = loadavg;
  double* fields[] = {&load.Load1m, &load.Load5m, &load.Load15m};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0 && !matchBlanks(s)) break;
    auto value = scanReal(s);
    if (!value) break;
    *fields[i] = *value;
  }
  return load;
}

double parseUptime(std::string_view uptime) {
  std::string_view s = uptime;
  return scanReal(s).value_or(0);
}

NetworkTotals parseNetDev(std::string_view netDev) {
  NetworkTotals totals;
  while (true) {
    size_t nl = netDev.find('\n');
    std::string_view line = netDev.substr(0, nl);
    bool selected = std::any_of(kSelectedInterfaces.begin(), kSelectedInterfaces.end(),
                                [&](std::string_view name) { return line.find(name) != std::string_view::npos; });
    if (selected) {
      std::array<std::string_view, 10> words;
      if (splitWords(line, words) >= 10) {
        // Second word: the first receive column (bytes); tenth: the first transmit column.
        totals.RX = wrappingAdd(totals.RX, wordValue(words[1]));
        totals.TX = wrappingAdd(totals.TX, wordValue(words[9]));
      }
    }
    if (nl == std::string_view::npos) break;
    netDev.remove_prefix(nl + 1);
  }
  return totals;
}

namespace {

int64_t tcpCountFromPieces(uint64_t pieces) { return pieces > 2 ? static_cast<int64_t>(pieces - 2) : 0; }

// memchr jumps a line at a time; a byte-by-byte count costs as much as a tenth
// of the kernel's work to produce the table.
uint64_t countNewlines(std::string_view text) {
  uint64_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!p) break;
    ++n;
    ++p;
  }
  return n;
}

}  // namespace

int64_t countTCPLines(std::string_view procNetTcp) {
  return tcpCountFromPieces(countNewlines(procNetTcp) + 1);
}

bool isProcessEntryName(std::string_view name) { return !name.empty() && name.front() >= '0' && name.front() <= '9'; }

int64_t getActiveTCPConnections(const HostPaths& paths) {
  uint64_t newlines = 0;
  bool ok = readFilePieces(paths.path(kProcNetTcp), kMaxSocketTableBytes, [&](std::string_view piece) {
    newlines += countNewlines(piece);
  });
  return ok ? tcpCountFromPieces(newlines + 1) : 0;
}

int64_t getRunningProcessesCount(const HostPaths& paths) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(paths.path(kProc).c_str()));
  if (!dir) return 0;
  int64_t count = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    if (!isProcessEntryName(entry->d_name)) continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // File systems without types in their listing: ask, without following links.
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) ++count;
  }
  // A listing cut short by an error is no listing.
  return errno == 0 ? count : 0;
}

int64_t getDockerActiveContainersCount(const std::string& socketPath) {
  auto body = dockerSocketHTTP("GET", kRunningContainersPath, std::nullopt, socketPath);
  if (!body) return 0;
  return countJsonArrayElements(body.value()).value_or(0);
}

DetailedMetrics collectDetailedMetrics(const MetricsOptions& options) {
  const HostPaths& paths = options.paths;
  DetailedMetrics m;
  m.AgentID = getHostName();

  MemorySpecs memory = getMemorySpecs(paths);
  m.RAMTotalGB = memory.TotalGB;
  m.RAMFreeGB = memory.AvailableGB;
  m.RAMUsedGB = memory.UsedGB;
  m.SwapTotalGB = memory.SwapTotalGB;
  m.SwapFreeGB = memory.SwapFreeGB;
  DiskSpecs disk = getDiskSpecs(paths);
  m.DiskTotalGB = disk.TotalGB;
  m.DiskFreeGB = disk.FreeGB;
  m.DiskUsedGB = disk.UsedGB;

  m.ActiveTCPConns = getActiveTCPConnections(paths);
  m.RunningProcesses = getRunningProcessesCount(paths);
  m.KernelVersion = getKernelVersion(paths);
  m.DockerActive = getDockerActiveContainersCount(options.dockerSocket);
  m.Timestamp = timestampNow();

  if (auto stat = readHostFile(paths.path(kProcStat))) m.CPUUsage = parseCPUUsage(*stat);
  if (m.RAMTotalGB > 0) m.RAMUsage = m.RAMUsedGB / m.RAMTotalGB * 100;
  if (m.DiskTotalGB > 0) m.DiskUsage = m.DiskUsedGB / m.DiskTotalGB * 100;

  if (auto loadavg = readHostFile(paths.path(kProcLoadAvg))) {
    LoadAverages load = parseLoadAvg(*loadavg);
    m.Load1m = load.Load1m;
    m.Load5m = load.Load5m;
    m.Load15m = load.Load15m;
  }
  if (auto uptime = readHostFile(paths.path(kProcUptime))) m.Uptime = parseUptime(*uptime);
  if (auto netDev = readHostFile(paths.path(kProcNetDev))) {
    NetworkTotals net = parseNetDev(*netDev);
    m.NetworkRX = net.RX;
    m.NetworkTX = net.TX;
  }

  m.CaddyRoutes = collectCaddyRoutes(options.caddyAdminURL.empty() ? readCaddyAdminURL() : options.caddyAdminURL);
  return m;
}

}  // namespace tarvek
