#pragma once
// Collects what the process-wide logger writes while it lives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"

namespace tarvek::testing {

class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    previous_ = setLogDescriptor(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
    });
  }
  ~LogCapture() {
    setLogDescriptor(previous_);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged before the call.
  std::string text() {
    std::unique_lock<std::mutex> lock(mutex_);
    settle(lock);
    return text_;
  }
  size_t count(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mutex_);
    settle(lock);
    return countIn(text_, needle);
  }
  // Waits until `needle` has been logged at least `times` times; false on time-out.
  bool waitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return countIn(text_, needle) >= times; });
  }
  // The log lines without their time stamps ("YYYY/MM/DD hh:mm:ss ").
  std::string messages() {
    std::string out;
    std::string t = text();
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.find('\n', pos);
      if (end == std::string::npos) end = t.size();
      std::string line = t.substr(pos, end - pos);
      out += (line.size() > 20 ? line.substr(20) : line) + "\n";
      pos = end + 1;
    }
    return out;
  }

 private:
  // Sends a marker down the pipe behind whatever was written so far and waits
  // for the reader to reach it: all earlier lines have then been read.
  void settle(std::unique_lock<std::mutex>& lock) {
    const std::string marker = "\x01settled " + std::to_string(++markers_) + "\n";
    lock.unlock();
    EXPECT_EQ(write(fds_[1], marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
    lock.lock();
    EXPECT_TRUE(grew_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(marker) != std::string::npos; }));
    text_.erase(text_.find(marker), marker.size());
  }

  static size_t countIn(const std::string& t, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

  int fds_[2] = {-1, -1};
  int previous_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
  int markers_ = 0;
};

}  // namespace tarvek::testing
