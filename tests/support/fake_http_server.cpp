/*
 * Implements three loopback servers for tests. FakeHttpServer runs an httplib server on its own
 * thread; every route records the request under the mutex, takes a copy of the current handler,
 * runs it outside the lock, and wakes anyone waiting on the request count. RawTcpServer accepts on
 * its own thread and handles one connection at a time: it reads one request, records it, then
 * either writes its fixed bytes or keeps the socket open. A byte written to its wake pipe ends
 * that loop before the destructor closes descriptors. RefusedPort holds a bound socket that never
 * listens.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarvek::testing {

FakeHttpServer::FakeHttpServer() {
  handler_ = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{}", "application/json");
  };
  // Catch-all routes (not the pre-routing hook, which runs before the body is read).
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.target, req.path, req.body, req.headers};
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(r));
      // The handler is copied under the lock so setHandler can swap it while a request is in
      // flight. It then runs unlocked, so a handler that calls requests() does not deadlock on the
      // non-recursive mutex.
      handler = handler_;
    }
    // The request is recorded before the reply is built, so a waiter can see it before the client
    // has its answer.
    arrived_.notify_all();
    handler(req, res);
  };
  const std::string all = ".*";
  server_.Get(all, record);
  server_.Post(all, record);
  server_.Put(all, record);
  server_.Patch(all, record);
  server_.Delete(all, record);
  server_.Options(all, record);
  // bind_to_any_port lets the kernel choose a free port; a value of zero or less means no port was
  // bound.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The constructor spins until is_running, so a test's first request cannot reach the port before
  // listen_after_bind is serving it.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // stop makes listen_after_bind return, which lets the join finish.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeHttpServer::reply(int status, std::string body, std::string contentType) {
  setHandler([status, body = std::move(body), contentType = std::move(contentType)](const httplib::Request&,
                                                                                      httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool FakeHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked under the lock before any waiting, so requests that already arrived
  // count. After clear, counting starts again from zero.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

namespace {

int listenLoopback(int* port) {
  // The address is left at port 0, so bind takes an ephemeral port, and getsockname reads back
  // which one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads one request head and its Content-Length body (bounded by a short wait).
std::string readRequest(int fd) {
  std::string data;
  char buf[4096];
  // need stays npos until the blank line arrives. It then becomes the head length plus
  // Content-Length. For example, a blank line ending at byte 96 with Content-Length 5 gives 96 + 4
  // + 5 = 105.
  size_t need = std::string::npos;
  while (true) {
    if (need != std::string::npos && data.size() >= need) break;
    pollfd p{fd, POLLIN, 0};
    // Each read waits at most 2 s, so a client that never finishes its head leaves behind whatever
    // bytes it did send.
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      need = end + 4;
      std::string head = data.substr(0, end);
      // The search runs on a lowercased copy, so the header name matches in any letter case.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = head.find("content-length:");
      if (cl != std::string::npos) need += std::stoul(head.substr(cl + 15));
    }
  }
  return data;
}

}  // namespace

RawTcpServer::RawTcpServer(Options options) : options_(std::move(options)) {
  listenFd_ = listenLoopback(&port_);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
  char c = 'x';
  // One byte on the pipe wakes poll in serve, which then returns. Sockets held open by hang are
  // closed only after the join, because only the serve thread adds to openFds_.
  [[maybe_unused]] auto n = ::write(wakeFd_[1], &c, 1);
  thread_.join();
  for (int fd : openFds_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void RawTcpServer::serve() {
  while (true) {
    // With acceptConnections false, the listener is polled for no events, so pending connections
    // wait unaccepted in the backlog of 16.
    pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {listenFd_, static_cast<short>(options_.acceptConnections ? POLLIN : 0), 0}};
    // A failed poll, such as one interrupted by a signal, simply polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = readRequest(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(request);
    }
    arrived_.notify_all();
    // The socket stays open without a reply until the destructor closes it.
    if (options_.hang) {
      openFds_.push_back(fd);
      continue;
    }
    const std::string& r = options_.response;
    size_t off = 0;
    // The write loop copes with partial writes and gives up on an error or a zero-byte write.
    while (off < r.size()) {
      ssize_t n = ::write(fd, r.data() + off, r.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

std::vector<std::string> RawTcpServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool RawTcpServer::waitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind runs with port 0 and listen never follows, so connecting to the port is refused while the
  // object holds it.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

}  // namespace tarvek::testing
