#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tarvek {
namespace {

std::atomic<int> gLogFd{STDERR_FILENO};
std::mutex gLogMutex;

void ensureTimeZoneLoaded() {
  // localtime_r does not promise to look at TZ; tzset does, once.
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

}  // namespace

std::string formatLogLine(const std::tm& t, std::string_view message) {
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  ensureTimeZoneLoaded();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = formatLogLine(local, message);

  // One write per line; the lock keeps a short write (a full pipe) from being
  // finished after another thread's line.
  std::lock_guard<std::mutex> lock(gLogMutex);
  int fd = gLogFd.load();
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void logf(std::string_view format, std::initializer_list<FormatArg> args) {
  logMessage(formatText(format, args));
}

int setLogDescriptor(int fd) { return gLogFd.exchange(fd); }

}  // namespace tarvek
