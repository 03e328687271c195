/*
 * Starts a test program with posix_spawn, with stdin from /dev/null and stdout and stderr either
 * sent to pipes or appended to a file. For pipes, a reader thread appends the output to out_ and
 * err_ under mutex_ and signals changed_. waitForText and waitForExit sleep on that signal, and
 * reap collects the exit status with waitpid. stop sends SIGTERM and then SIGKILL. The destructor
 * stops the process, wakes the reader through a self-pipe if output is still held open, and joins
 * it. listeningPorts matches the process's socket inodes against /proc/net/tcp.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

// Passed as the environment when Options.env is unset.
extern char** environ;

namespace tarvek::testing {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) {
    startError_ = "no program given";
    return;
  }
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // In file mode no reader thread runs and outputClosed_ stays true, so waits never block on
  // output.
  const bool collect = options.outputFile.empty();
  // O_CLOEXEC keeps the child from inheriting the raw pipe ends; it gets only the dup2 copies, so
  // end of file arrives once those close. No err pipe is made when stderr is merged.
  if (collect && (::pipe2(out, O_CLOEXEC) != 0 || (!options.mergeErr && ::pipe2(err, O_CLOEXEC) != 0))) {
    startError_ = "pipe: " + std::string(std::strerror(errno));
    for (int fd : {out[0], out[1]})
      if (fd >= 0) ::close(fd);
    return;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (collect) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, options.mergeErr ? out[1] : err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Duplicates descriptor 1 so stderr shares the same file opening and appends to the same file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // These run after the standard-stream actions, so a passed descriptor numbered 0 to 2 replaces
  // that stream.
  for (const auto& [here, there] : options.passFds) posix_spawn_file_actions_adddup2(&fa, here, there);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (auto& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // argv[0] is used as a path without a PATH search.
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends right away, or the reader would never see end of file.
  for (int fd : {out[1], err[1]})
    if (fd >= 0) ::close(fd);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns an error number rather than setting errno, so rc goes to strerror.
    startError_ = "cannot start " + options.argv[0] + ": " + std::strerror(rc);
    for (int fd : {out[0], err[0]})
      if (fd >= 0) ::close(fd);
    return;
  }
  if (!collect) return;
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    // Without a wake pipe, the reader ends only when both outputs close.
    wakeFd_[0] = wakeFd_[1] = -1;
  }
  // Set before the thread starts so a waiter cannot see output as already closed.
  outputClosed_ = false;
  reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { readOutput(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
  stop();
  if (reader_.joinable()) {
    // Output still open after the process ended (something it started holds
    // it): the reader is told to give up.
    if (wakeFd_[1] >= 0) {
      char c = 'x';
      [[maybe_unused]] auto n = ::write(wakeFd_[1], &c, 1);
    }
    reader_.join();
  }
  for (int fd : wakeFd_)
    if (fd >= 0) ::close(fd);
}

void ChildProcess::readOutput(int outFd, int errFd) {
  char buf[4096];
  for (;;) {
    // poll ignores negative descriptors, so closed outputs and a missing wake pipe simply drop
    // out.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (outFd < 0 && errFd < 0) break;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake pipe ends reading, even with output still pending.
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || !fds[i].revents) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes that stream; reading goes on until both are closed.
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  for (int fd : {outFd, errFd})
    if (fd >= 0) ::close(fd);
  std::lock_guard lock(mutex_);
  // Lets waitForExit and waitForText stop waiting for more output.
  outputClosed_ = true;
  changed_.notify_all();
}

bool ChildProcess::reap(bool block) {
  // After the first successful reap the cached result is returned, and waitpid is never called
  // twice for the same pid.
  if (pid_ <= 0 || reaped_) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  exited_ = WIFEXITED(status);
  // status_ is -1 when the process ended by a signal.
  status_ = exited_ ? WEXITSTATUS(status) : -1;
  return true;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Only output wakes changed_, so the loop polls waitpid every 10 ms.
    changed_.wait_for(lock, 10ms);
  }
  // Then it waits, up to the same deadline, for the output to be read to the end; the outcome of
  // that wait is not reported.
  changed_.wait_until(lock, deadline, [&] { return outputClosed_; });
  return exited_;
}

bool ChildProcess::waitForText(bool onErr, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline,
                      [&] { return (onErr ? err_ : out_).find(text) != std::string::npos || outputClosed_; });
  // Reaps without blocking so that exited() reflects whether the process has ended in the
  // meantime.
  reap(false);  // so that exited() tells whether it has ended meanwhile
  return (onErr ? err_ : out_).find(text) != std::string::npos;
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(false, text, timeout);
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(true, text, timeout);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  // waitForExit returns false for a process ended by a signal, so reaped_ is checked to avoid
  // signalling a pid that has already been reaped.
  if (waitForExit(grace) || reaped_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<int> ChildProcess::listeningPorts() const {
  std::vector<int> ports;
  if (pid_ <= 0 || reaped_) return ports;
  std::set<std::string> inodes;
  std::error_code ec;
  // The error_code form never throws, so a process whose /proc entry is gone yields no ports.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.find(':');
    // State 0A is TCP LISTEN in /proc/net/tcp. The port is the hex after the colon, so a local
    // address ending in ":1F90" gives 8080.
    if (state != "0A" || colon == std::string::npos || !inodes.contains(inode)) continue;
    ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
  }
  return ports;
}

}  // namespace tarvek::testing
