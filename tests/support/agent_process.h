#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvek::testing {

// The real agent binary run as a child process with the given arguments and
// environment (nothing inherited), its standard output and error collected.
class AgentProcess {
 public:
  AgentProcess(std::vector<std::string> args, std::vector<std::string> env);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits up to `timeout` for the process to end by itself; true when it did.
  bool waitForExit(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for `text` to appear on standard error; false when
  // it did not (or the process ended first).
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);
  // Ends the process (SIGTERM, then SIGKILL) if it still runs.
  void stop();

  bool exited() const { return exited_; }
  int exitStatus() const { return status_; }
  // What the process wrote so far.
  std::string out();
  std::string err();

 private:
  void drain();
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace tarvek::testing
