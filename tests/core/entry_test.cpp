#include <gtest/gtest.h>

#include "support/agent_process.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;

TEST(Entry, VersionQuery) {
  AgentProcess agent({"--version"}, {});
  ASSERT_TRUE(agent.waitForExit(10s));
  EXPECT_EQ(agent.exitStatus(), 0);
  EXPECT_EQ(agent.out(), "1.4.9\n");
  EXPECT_EQ(agent.err(), "");
}

TEST(Entry, AnythingElseStartsTheAgent) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version", "x"}, {"--VERSION"}, {"-version"}, {}}) {
    // A control plane nobody listens on: the agent sends nothing in its first 30 s anyway.
    AgentProcess agent(args, {"CONTROL_PLANE_URL=http://127.0.0.1:9/api", "AGENT_REGION=test"});
    EXPECT_TRUE(agent.waitForErr("[Agent] Tarvek Node Agent started. Hostname: ", 30s)) << agent.err();
    EXPECT_FALSE(agent.exited()) << "the agent must keep running";
    EXPECT_EQ(agent.out(), "");
  }
}

}  // namespace
}  // namespace tarvek
