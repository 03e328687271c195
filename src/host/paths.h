#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The whole content of a file, or nothing when it cannot be opened, a read
// fails, or it is longer than `limit`. Never blocks on a FIFO without a writer.
std::optional<std::string> readHostFile(const std::string& path, size_t limit = kMaxHostFileBytes);

// The same reading, handing each piece to `consume` as read() returns it
// instead of keeping the whole: for a file that is only counted. False in the
// cases where readHostFile gives nothing; the pieces already handed over are
// then to be discarded.
//
// Only a read() that returns 0 ends the file. A shorter read than asked is no
// end: the kernel hands out a /proc seq file (/proc/net/tcp, /proc/net/dev)
// at most one page of whole lines per call, whatever the buffer.
bool readHostFilePieces(const std::string& path, size_t limit, const std::function<void(std::string_view)>& consume);

// Whether a status query of the path, following links, succeeds, whatever the file type.
bool pathExists(const std::string& path);

}  // namespace tarvek
