#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvek::testing {

// One request as it came off the socket.
struct RawRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;  // the Content-Length bytes after the head

  // The first line, without its line end.
  std::string requestLine() const;
  // Every value of the header `name` (any letter case), in arrival order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// A server on a unix-domain stream socket that speaks raw bytes, for replies
// a real server will not give on demand. It serves one connection at a time:
// reads one request (head and Content-Length body), records it, writes the
// scripted bytes and closes. A scripted head that promises more body than it
// carries cuts the body short. With `waitForPeerClose`, it leaves the closing
// to the client instead and counts the connections the client closed.
class FakeUnixServer {
 public:
  struct Options {
    std::string response = reply(200, "{}");
    bool waitForPeerClose = false;
    // When set, answers each request in place of `response` (an exchange of
    // several requests, such as an exec's create, start and inspect).
    std::function<std::string(const RawRequest&)> respond;
  };

  explicit FakeUnixServer(Options options);
  FakeUnixServer() : FakeUnixServer(Options{}) {}
  ~FakeUnixServer();
  FakeUnixServer(const FakeUnixServer&) = delete;
  FakeUnixServer& operator=(const FakeUnixServer&) = delete;

  // A whole reply: status line, Content-Type and Content-Length, body.
  static std::string reply(int status, std::string_view body, std::string_view contentType = "application/json");

  // The socket's path (a fresh directory under /tmp, removed with the server).
  const std::string& path() const { return path_; }

  std::vector<RawRequest> requests() const;
  size_t connectionCount() const;
  size_t closedByPeerCount() const;
  // Waits until the client has closed `count` connections; false on time-out.
  bool waitForClosedByPeer(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(int fd);
  // Waits until `fd` is readable; false when the server is stopping.
  bool waitReadable(int fd) const;

  Options options_;
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RawRequest> requests_;
  size_t connections_ = 0;
  size_t closedByPeer_ = 0;
};

}  // namespace tarvek::testing
