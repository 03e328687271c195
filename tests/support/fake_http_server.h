#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tarvek::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line
  std::string path;
  std::string body;
  httplib::Headers headers;

  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// An HTTP server on 127.0.0.1 with an ephemeral port that records every
// request and answers as scripted. Replies 200 "{}" until told otherwise.
class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers every request with this handler from now on.
  void setHandler(Handler handler);
  // Answers every request with this status and body.
  void reply(int status, std::string body, std::string contentType = "application/json");

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
};

// A TCP listener on 127.0.0.1 that speaks raw bytes, for replies a real
// server will not give: it records what each connection sent up to the end of
// the request head (and its Content-Length body), then writes `response` and
// closes, or keeps the connection open without answering when `hang` is set.
// With `acceptConnections` false it never accepts at all.
class RawTcpServer {
 public:
  struct Options {
    std::string response;
    bool hang = false;
    bool acceptConnections = true;
  };
  explicit RawTcpServer(Options options);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> received() const;
  bool waitForConnections(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  Options options_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> received_;
  std::vector<int> openFds_;
};

// A 127.0.0.1 port that refuses connections for as long as the object lives:
// a socket bound to it that never listens, so no one else can take the port.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvek::testing
