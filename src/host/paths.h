#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"

namespace tarvek {

// Where the host's own files are found. The agent reads the real "/"; tests
// point the probes at a fixture tree laid out like /proc, /etc, /sys and /usr/bin.
struct HostPaths {
  std::string root = "/";

  // An absolute host path ("/proc/meminfo") below the root.
  std::string path(std::string_view absolute) const;
};

// Kernel files report no size, so they are read until end of file. The limit
// keeps an endless or runaway file (a device node, a broken fixture) from
// eating the agent's memory; a real /proc/cpuinfo of a large host is far below it.
inline constexpr size_t kMaxHostFileBytes = size_t{8} << 20;

// The whole content of a host file (see readFile), up to the limit.
inline std::optional<std::string> readHostFile(const std::string& path, size_t limit = kMaxHostFileBytes) {
  return readFile(path, limit);
}

// Whether a status query of the path, following links, succeeds, whatever the file type.
bool pathExists(const std::string& path);

}  // namespace tarvek
