#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvek::testing {

// A program run as a child process for a test. Its standard input is
// /dev/null; its standard output and error are collected as they come (or
// written to a file); it is stopped by its pid (SIGTERM, then SIGKILL) at the
// latest when the object goes away.
class ChildProcess {
 public:
  struct Options {
    // argv[0] is the program's path.
    std::vector<std::string> argv;
    // The whole environment; the test's own when not given.
    std::optional<std::vector<std::string>> env;
    // Standard error goes where standard output goes (out() holds both).
    bool mergeErr = false;
    // When set, standard output and error are appended to this file instead.
    std::string outputFile;
    // Descriptors handed to the child: {descriptor here, number in the child}.
    std::vector<std::pair<int, int>> passFds;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for `text` on standard output (or error); false
  // when it did not come before the deadline or before the process ended.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout);
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the process to end by itself (its output read
  // to the end); true when it ended by exit().
  bool waitForExit(std::chrono::milliseconds timeout);
  // Ends the process if it still runs: SIGTERM, then SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool ended() const { return reaped_; }
  // True when the process ended by exit(); exitStatus() is then its status.
  bool exited() const { return exited_; }
  int exitStatus() const { return status_; }
  // The TCP ports (IPv4) the process listens on now: its socket descriptors
  // matched against the LISTEN entries of /proc/net/tcp. For a program told
  // to listen on port 0, this is how a test learns the port it got.
  std::vector<int> listeningPorts() const;
  // What the process wrote so far.
  std::string out() const;
  std::string err() const;

 private:
  bool waitForText(bool onErr, const std::string& text, std::chrono::milliseconds timeout);
  bool reap(bool block);
  void readOutput(int outFd, int errFd);

  pid_t pid_ = -1;
  std::string startError_;
  bool reaped_ = false;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  int wakeFd_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outputClosed_ = true;
};

}  // namespace tarvek::testing
