/*
 * Reads host facts from files and system calls below a HostPaths root: OS name, CPU model, kernel
 * version, memory, disk, time zone, host name and processor count. Each getter reads its source
 * and hands the text to a pure parser. An unreadable source gives a fixed fallback text or zeros.
 * Most parsers share forEachLine and stop at their first matching line, but the memory parser
 * reads every line. Sizes become gigabytes by dividing by 1024 once per unit step.
 */
#include "host/probes.h"

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>

#include "core/scan.h"

namespace tarvek {
namespace {

// Calls `fn` with each line of `text`; stops at the first call that returns true.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  // The last piece is passed even without a newline, so "a\nb\n" yields "a", "b" and a final empty
  // line.
  while (true) {
    size_t nl = text.find('\n');
    if (fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Scans "<key> %d kB" (the key already matched at the start of `line`). What
// follows "kB" is not looked at.
std::optional<int64_t> scanKilobytes(std::string_view line, std::string_view key) {
  std::string_view s = line.substr(key.size());
  auto value = scanInt(s);
  if (!value) return std::nullopt;
  skipBlanks(s);
  // A number followed by anything but "kB" rejects the line, and the caller's counter keeps its
  // earlier value.
  if (s.substr(0, 2) != "kB") return std::nullopt;
  return value;
}

// Multiplying twice by 1/1024 turns kB into GB: 16777216 kB gives 16.
double kilobytesToGB(int64_t kb) { return static_cast<double>(kb) * 0.0009765625 * 0.0009765625; }

double bytesToGB(uint64_t bytes) { return static_cast<double>(bytes) * 0.0009765625 * 0.0009765625 * 0.0009765625; }

}  // namespace

std::string parseOSName(std::string_view osRelease) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::optional<std::string> name;
  forEachLine(osRelease, [&](std::string_view line) {
    if (!line.starts_with(kKey)) return false;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    name.emplace(value);
    return true;
  });
  return name ? *name : kOSNameFallback;
}

std::string parseCPUModel(std::string_view cpuinfo) {
  constexpr std::string_view kKey = "model name";
  std::optional<std::string> model;
  forEachLine(cpuinfo, [&](std::string_view line) {
    // A "model name" line without a colon is skipped and the search goes on. Otherwise the text
    // between the first and second colon, trimmed, is the model.
    if (!line.starts_with(kKey)) return false;
    size_t first = line.find(':');
    if (first == std::string_view::npos) return false;
    std::string_view piece = line.substr(first + 1);
    piece = piece.substr(0, piece.find(':'));
    model.emplace(trimSpace(piece));
    return true;
  });
  return model ? *model : kCPUModelFallback;
}

std::string parseKernelVersion(std::string_view procVersion) {
  int index = 0;
  size_t i = 0;
  while (i < procVersion.size()) {
    while (i < procVersion.size() && isSpace(procVersion[i])) ++i;
    if (i == procVersion.size()) break;
    size_t start = i;
    while (i < procVersion.size() && !isSpace(procVersion[i])) ++i;
    // The third whitespace-separated word is the version: "Linux version X (build...)" gives X.
    // Fewer than three words give the fallback.
    if (++index == 3) return std::string(procVersion.substr(start, i - start));
  }
  return kKernelVersionFallback;
}

MemorySpecs parseMemInfo(std::string_view meminfo) {
  int64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
  struct Key {
    std::string_view key;
    int64_t* counter;
  };
  const Key keys[] = {
      {"MemTotal:", &total},
      {"MemAvailable:", &available},
      {"SwapTotal:", &swapTotal},
      {"SwapFree:", &swapFree},
  };
  forEachLine(meminfo, [&](std::string_view line) {
    for (const Key& k : keys) {
      // Only the first key that prefixes the line is tried. A key that is never found stays 0, so
      // a missing MemAvailable makes UsedGB equal TotalGB.
      if (!line.starts_with(k.key)) continue;
      if (auto kb = scanKilobytes(line, k.key)) *k.counter = *kb;
      break;
    }
    return false;  // every line counts: a later line overrides an earlier one
  });
  MemorySpecs m;
  m.TotalGB = kilobytesToGB(total);
  m.AvailableGB = kilobytesToGB(available);
  m.UsedGB = m.TotalGB - m.AvailableGB;
  m.SwapTotalGB = kilobytesToGB(swapTotal);
  m.SwapFreeGB = kilobytesToGB(swapFree);
  return m;
}

DiskSpecs diskSpecsFromBlocks(uint64_t blocks, uint64_t freeBlocks, uint64_t blockSize) {
  DiskSpecs d;
  // Byte counts are taken before conversion: 1000000 blocks of 4096 bytes are 4096000000 bytes,
  // about 3.81 GB.
  d.TotalGB = bytesToGB(blocks * blockSize);
  d.FreeGB = bytesToGB(freeBlocks * blockSize);
  d.UsedGB = d.TotalGB - d.FreeGB;
  return d;
}

std::string timeZoneFromLinkTarget(std::string_view target) {
  constexpr std::string_view kZoneInfo = "zoneinfo/";
  // "/usr/share/zoneinfo/Europe/Berlin" and "../usr/share/zoneinfo/UTC" give "Europe/Berlin" and
  // "UTC". A target without "zoneinfo/" loses one leading slash, so "/UTC" gives "UTC".
  size_t at = target.find(kZoneInfo);
  if (at != std::string_view::npos) return std::string(target.substr(at + kZoneInfo.size()));
  if (target.starts_with('/')) target.remove_prefix(1);
  return std::string(target);
}

std::string getOSName(const HostPaths& paths) {
  auto content = readHostFile(paths.path("/etc/os-release"));
  return content ? parseOSName(*content) : kOSNameFallback;
}

std::string getTimeZone(const HostPaths& paths, const EnvReader& env) {
  if (auto content = readHostFile(paths.path("/etc/timezone"))) {
    std::string_view zone = trimSpace(*content);
    // A file holding only white space falls through to the link.
    if (!zone.empty()) return std::string(zone);
  }
  // A link target is at most PATH_MAX - 1 bytes, so this buffer never truncates one.
  char target[PATH_MAX];
  ssize_t n = ::readlink(paths.path("/etc/localtime").c_str(), target, sizeof target);
  // A missing /etc/localtime, or one that is not a link, makes readlink fail, and the TZ value is
  // used instead.
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) return env("TZ");
  return timeZoneFromLinkTarget(std::string_view(target, static_cast<size_t>(n)));
}

std::string getCPUModel(const HostPaths& paths) {
  auto content = readHostFile(paths.path("/proc/cpuinfo"));
  return content ? parseCPUModel(*content) : kCPUModelFallback;
}

std::string getKernelVersion(const HostPaths& paths) {
  auto content = readHostFile(paths.path("/proc/version"));
  return content ? parseKernelVersion(*content) : kKernelVersionFallback;
}

MemorySpecs getMemorySpecs(const HostPaths& paths) {
  auto content = readHostFile(paths.path("/proc/meminfo"));
  return content ? parseMemInfo(*content) : MemorySpecs{};
}

DiskSpecs getDiskSpecs(const HostPaths& paths) {
  struct statfs st {};
  // A failed statfs gives all zeros.
  if (::statfs(paths.path("/").c_str(), &st) != 0) return {};
  return diskSpecsFromBlocks(static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bfree),
                             static_cast<uint64_t>(st.f_bsize));
}

std::string getHostName() {
  // HOST_NAME_MAX is 64 on Linux; one more byte for the terminating zero.
  std::array<char, 256> name{};
  // The length passed is one short of the zeroed buffer, so its last byte stays zero even if the
  // name is cut without a terminator.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

int64_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity set comes first, so a process pinned to 2 of 8 CPUs reports 2. Failing that, the
  // online count is used, and failing that, 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

}  // namespace tarvek
