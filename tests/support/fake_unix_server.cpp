#include "support/fake_unix_server.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tarvek::testing {
namespace {

// Skips the request line and scans each CRLF-ended header line. When the name repeats, the last
// value wins. It returns nullopt when the header is absent, and strtoul yields 0 for a value with
// no digits.
std::optional<size_t> contentLength(std::string_view head) {
  std::optional<size_t> length;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    constexpr std::string_view kName = "content-length:";
    // The length test requires at least one character after the colon.
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      length = std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
    pos = end;
  }
  return length;
}

}  // namespace

std::string RawRequest::requestLine() const { return head.substr(0, head.find("\r\n")); }

// Scanning stops at the blank line. Requiring the colon to sit exactly at name.size() rejects
// longer names that merely start with `name`. Leading spaces and tabs are trimmed from each value.
std::vector<std::string> RawRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      size_t value = line.find_first_not_of(" \t", colon + 1);
      values.push_back(value == std::string::npos ? std::string() : line.substr(value));
    }
    pos = end;
  }
  return values;
}

// The reason phrase is always "Scripted", and Content-Length always equals the size of `body`.
std::string FakeUnixServer::reply(int status, std::string_view body, std::string_view contentType) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

FakeUnixServer::FakeUnixServer(Options options) : options_(std::move(options)) {
  char dir[] = "/tmp/tvk-fake-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("cannot create a directory for the fake socket");
  dir_ = dir;
  path_ = dir_ + "/docker.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL.
  if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 16) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot listen on the fake socket: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { serve(); });
}

FakeUnixServer::~FakeUnixServer() {
  // The byte makes every later waitReadable return false, so serve and handle both unwind.
  if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]}) {
    if (fd >= 0) close(fd);
  }
  // The socket file is unlinked first, because rmdir only removes an empty directory.
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

bool FakeUnixServer::waitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the connection, so stopping wins when both are ready. Any
    // event on `fd`, including a hang-up, counts as readable, and the following read then reports
    // it.
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents) return true;
  }
}

void FakeUnixServer::serve() {
  while (waitReadable(listenFd_)) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A connection is counted on accept, before its request is read, so a client that sends
      // nothing still counts.
      ++connections_;
    }
    changed_.notify_all();
    handle(fd);
    close(fd);
  }
}

void FakeUnixServer::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  std::optional<size_t> length;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        headEnd += 4;
        length = contentLength(std::string_view(data).substr(0, headEnd));
      }
    }
    // The body is complete once the data reaches the head end plus Content-Length, or 0 without
    // that header. For example, a head of 80 bytes with Content-Length 20 stops at 100 bytes.
    if (headEnd != std::string::npos && data.size() >= headEnd + length.value_or(0)) break;
    // When stopping, or when the client closes early, nothing is recorded.
    if (!waitReadable(fd)) return;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;  // the client gave up before a whole request
    data.append(buf, static_cast<size_t>(n));
  }
  RawRequest request{data.substr(0, headEnd), data.substr(headEnd)};
  // `respond` runs before the request is recorded and outside the lock.
  const std::string scripted = options_.respond ? options_.respond(request) : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();

  std::string_view out = options_.respond ? std::string_view(scripted) : std::string_view(options_.response);
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<size_t>(n));
  }
  // Without waitForPeerClose, serve closes the socket right after the reply.
  if (!options_.waitForPeerClose) return;
  for (;;) {
    if (!waitReadable(fd)) return;
    ssize_t n = read(fd, buf, sizeof(buf));
    // Anything further the client sends is read and dropped. End of stream or a read error both
    // count as the peer closing, while stopping returns without counting.
    if (n <= 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closedByPeer_;
  }
  changed_.notify_all();
}

std::vector<RawRequest> FakeUnixServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeUnixServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

size_t FakeUnixServer::closedByPeerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closedByPeer_;
}

bool FakeUnixServer::waitForClosedByPeer(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closedByPeer_ >= count; });
}

}  // namespace tarvek::testing
