#include "host/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvek {

std::string HostPaths::path(std::string_view absolute) const {
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (absolute.empty() || absolute.front() != '/') out.push_back('/');
  out.append(absolute);
  return out;
}

std::optional<std::string> readHostFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string content;
  bool ok = true;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // EISDIR, EAGAIN on a FIFO with a silent writer, EIO...
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarvek
