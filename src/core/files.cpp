#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarvek {

bool readFilePieces(const std::string& path, size_t limit, const std::function<void(std::string_view)>& consume) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  // Large enough that a single-record /proc file (stat, meminfo of a big host)
  // comes in one call; the seq files come a page per call whatever the size.
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  size_t total = 0;
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // EISDIR, EAGAIN on a FIFO with a silent writer, EIO...
      break;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - total) {
      ok = false;
      break;
    }
    total += static_cast<size_t>(n);
    consume(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return ok;
}

std::optional<std::string> readFile(const std::string& path, size_t limit) {
  std::string content;
  if (!readFilePieces(path, limit, [&](std::string_view piece) { content.append(piece); })) return std::nullopt;
  return content;
}

}  // namespace tarvek
