#pragma once

// The real tarvek-devplane binary as a child process, for the tests of the
// development control plane and its page.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvek::testing {

using namespace std::chrono_literals;

// tarvek-devplane on a port of its own choosing (--port 0), its output
// collected as it comes; terminated when the object goes away.
class Devplane {
 public:
  explicit Devplane(std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> args{TARVEK_DEVPLANE_BINARY, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, TARVEK_DEVPLANE_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) pid_ = -1;
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
    const std::string marker = "listening on http://127.0.0.1:";
    if (waitFor("CONTROL_PLANE_URL=")) {
      const std::string out = output();
      port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
    }
  }
  ~Devplane() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Waits until `text` has been printed; false when the deadline passes or
  // the process ends first.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || closed_; });
    return output_.find(text) != std::string::npos;
  }

  httplib::Result post(const std::string& path, const std::string& body, const std::string& key = "") const {
    return client().Post(path, headers(key), body, "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& key = "") const {
    return client().Get(path, headers(key));
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  static httplib::Headers headers(const std::string& key) {
    if (key.empty()) return {};
    return {{"Authorization", "Bearer " + key}};
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

}  // namespace tarvek::testing
