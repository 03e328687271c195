#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
using namespace std::chrono_literals;

struct AgentRun {
  int status = -1;
  bool exited = false;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the agent binary; kills it after `wait` if it has not exited by then.
AgentRun runAgent(std::vector<std::string> args, std::chrono::milliseconds wait) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv{const_cast<char*>(TARVEK_AGENT_BINARY)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, TARVEK_AGENT_BINARY, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);

  AgentRun run;
  auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  return run;
}



TEST(Entry, VersionQuery) {
  AgentRun r = runAgent({"--version"}, 10s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.4.9\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, AnythingElseStartsTheAgent) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version", "x"}, {"--VERSION"}, {"-version"}}) {
    AgentRun r = runAgent(args, 500ms);
    EXPECT_FALSE(r.exited) << args[0] << ": the agent must keep running";
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
