// The lifecycle, network, image and remove actions against the real Engine.
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "support/docker_engine_fixture.h"

namespace tarvek {
namespace {

// Points the command context at the real Engine socket opened by the base fixture.
class EngineActions : public testing::RealDockerEngine {
 protected:
  void SetUp() override {
    RealDockerEngine::SetUp();
    context.dockerSocket = socket_;
  }
  // Decodes the args the way real heartbeats do and runs them under the command id "cmd-1".
  CommandResult run(const std::string& action, const std::string& target, const std::string& argsJson = "{}") {
    HeartbeatResponse reply;
    EXPECT_TRUE(decodeHeartbeatResponse(R"({"args":)" + argsJson + "}", reply).ok()) << argsJson;
    return executeCommand("cmd-1", action, target, reply.Args, context);
  }
  CommandContext context;
};

TEST_F(EngineActions, LogsStopStartRestart) {
  const std::string name = uniqueName("life");
  // The TERM trap makes stop end the shell at once; line-one goes to stdout and line-two to
  // stderr.
  std::string id = create(name, {"sh", "-c", "trap 'exit 0' TERM; echo line-one; echo line-two >&2; while :; do sleep 1; done"});
  start(id);

  // The log stream comes as the Engine sends it, frame headers included.
  CommandResult logs;
  // Polls up to 100 × 50 ms, about 5 s, until the stderr line has reached the log.
  for (int i = 0; i < 100; ++i) {
    logs = run("logs", name);
    if (logs.Output.find("line-two") != std::string::npos) break;
    usleep(50000);
  }
  ASSERT_TRUE(logs.Success) << logs.Error;
  EXPECT_NE(logs.Output.find("line-one\n"), std::string::npos);
  // Multiplexed frames of a container without a terminal: stream 1 or 2, then three zero bytes.
  ASSERT_GE(logs.Output.size(), 8u);
  EXPECT_TRUE(logs.Output[0] == 1 || logs.Output[0] == 2);
  EXPECT_EQ(logs.Output.substr(1, 3), std::string(3, '\0'));

  CommandResult stop = run("stop", name);
  EXPECT_TRUE(stop.Success) << stop.Error;
  EXPECT_FALSE(inspect(id)["State"]["Running"].get<bool>());
  CommandResult startAgain = run("start", name);
  EXPECT_TRUE(startAgain.Success) << startAgain.Error;
  EXPECT_TRUE(inspect(id)["State"]["Running"].get<bool>());
  // StartedAt must change, which shows that restart really restarted the container.
  std::string startedAt = inspect(id)["State"]["StartedAt"];
  CommandResult restart = run("restart", name);
  EXPECT_TRUE(restart.Success) << restart.Error;
  EXPECT_TRUE(inspect(id)["State"]["Running"].get<bool>());
  EXPECT_NE(inspect(id)["State"]["StartedAt"].get<std::string>(), startedAt);
}

TEST_F(EngineActions, MissingContainerIsAFailureWithTheEnginesMessage) {
  const std::string name = uniqueName("absent");
  CommandResult stop = run("stop", name);
  EXPECT_FALSE(stop.Success);
  EXPECT_TRUE(stop.Error.starts_with("Docker respondeu com erro (404): ")) << stop.Error;
  EXPECT_NE(stop.Error.find(name), std::string::npos);

  // Removing a container that does not exist still succeeds.
  CommandResult rm = run("remove_container", name);
  EXPECT_TRUE(rm.Success) << rm.Error;
  EXPECT_EQ(rm.Output, "Container " + name + " removido");
}

TEST_F(EngineActions, RemoveRunningContainer) {
  const std::string name = uniqueName("rm");
  std::string id = create(name, {"sleep", "300"});
  start(id);
  CommandResult rm = run("remove_container", name);
  EXPECT_TRUE(rm.Success) << rm.Error;
  // force=true lets a running container be removed outright.
  EXPECT_TRUE(inspect(id).is_null());
}

TEST_F(EngineActions, CreateNetworkTwice) {
  const std::string name = uniqueName("net");
  CommandResult first = run("create_network", "", R"({"network":")" + name + "\"}");
  ASSERT_TRUE(first.Success) << first.Error;
  EXPECT_TRUE(first.Output.starts_with("Rede " + name + " criada: {")) << first.Output;
  // The network name is read from the args or from the target; a second create reports that it
  // exists instead of failing.
  CommandResult second = run("create_network", name);
  EXPECT_TRUE(second.Success);
  EXPECT_EQ(second.Output, "Rede " + name + " ja existe");
  auto removed = testing::engineCall("DELETE", "/networks/" + escapePathSegment(name), std::nullopt, socket_);
  EXPECT_EQ(removed.status, 204) << removed.body;
}

TEST_F(EngineActions, PullWithoutRegistryIsAFailure) {
  // The .invalid domain never resolves, so the pull fails and no output is returned.
  CommandResult pull = run("pull_image", "", R"({"image":"tarvek-unreachable.invalid/app:1"})");
  EXPECT_FALSE(pull.Success);
  EXPECT_TRUE(pull.Error.starts_with("Erro ao baixar imagem tarvek-unreachable.invalid/app:1: ")) << pull.Error;
  EXPECT_EQ(pull.Output, "");
}

}  // namespace
}  // namespace tarvek
