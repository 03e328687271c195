#pragma once
// Shared by the provisioning tests: a scripted fake Engine that answers each
// request with the next reply of a list, and the real Engine with an image
// whose default command keeps running and stops promptly on SIGTERM.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "support/docker_engine_fixture.h"
#include "support/fake_unix_server.h"

namespace tarvek::testing {

inline CommandArgs commandArgs(const std::string& json) {
  HeartbeatResponse reply;
  EXPECT_TRUE(decodeHeartbeatResponse(R"({"args":)" + json + "}", reply).ok()) << json;
  return reply.Args;
}

// Answers the n-th request with the n-th reply; a request beyond the script
// gets a 599 so that the test's request list shows it.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::vector<std::string> replies)
      : replies_(std::move(replies)),
        server_(FakeUnixServer::Options{.respond = [this](const RawRequest&) {
          size_t n = next_++;
          return n < replies_.size() ? replies_[n] : FakeUnixServer::reply(599, "unscripted");
        }}) {
    context.dockerSocket = server_.path();
  }

  CommandResult run(const std::string& action, const std::string& target, const std::string& argsJson = "{}") {
    return executeCommand("cmd-7", action, target, commandArgs(argsJson), context);
  }

  // "METHOD path" of every request, in arrival order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      std::string line = r.requestLine();
      out.push_back(line.substr(0, line.rfind(" HTTP/1.1")));
    }
    return out;
  }
  std::string body(size_t i) const { return server_.requests().at(i).body; }

  CommandContext context;

 private:
  std::vector<std::string> replies_;
  std::atomic<size_t> next_{0};
  FakeUnixServer server_;
};

inline std::string reply(int status, std::string_view body = "") { return FakeUnixServer::reply(status, body); }

inline constexpr char kProvisionImage[] = "tarvek-test/provision:latest";

class ProvisioningEngine : public RealDockerEngine {
 protected:
  void SetUp() override {
    RealDockerEngine::SetUp();
    if (HasFatalFailure()) return;
    context.dockerSocket = socket_;
    ensureImage();
  }

  void TearDown() override {
    RealDockerEngine::TearDown();
    for (const auto& name : networks_) {
      auto removed = testing::engineCall("DELETE", "/networks/" + escapePathSegment(name), std::nullopt, socket_);
      EXPECT_EQ(removed.status, 204) << removed.body;
    }
  }

  CommandResult run(const std::string& action, const std::string& target, const nlohmann::json& args) {
    return executeCommand("cmd-r", action, target, commandArgs(args.dump()), context);
  }

  // The test image with a default command that runs until SIGTERM: the agent
  // creates containers without a command of their own. Committed once per
  // Engine; concurrent commits of the same tag are harmless.
  void ensureImage() {
    auto existing = testing::engineCall("GET", std::string("/images/") + kProvisionImage + "/json", std::nullopt,
                                           socket_);
    if (existing.status == 200) return;
    std::string base = create(uniqueName("image-base"), {"true"});
    nlohmann::json config = {{"Cmd", {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"}}};
    auto committed = testing::engineCall(
        "POST", "/commit?container=" + base + "&repo=tarvek-test%2Fprovision&tag=latest", config.dump(), socket_);
    ASSERT_EQ(committed.status, 201) << committed.body;
  }

  // A bridge network removed after the test's containers.
  std::string makeNetwork(const std::string& role) {
    std::string name = uniqueName(role);
    nlohmann::json body = {{"Driver", "bridge"}, {"Name", name}};
    auto created = testing::engineCall("POST", "/networks/create", body.dump(), socket_);
    EXPECT_EQ(created.status, 201) << created.body;
    networks_.push_back(name);
    return name;
  }

  // Removes the container by name when the test ends, whatever made it.
  void track(const std::string& name) { created_.push_back(name); }

  CommandContext context;
  std::vector<std::string> networks_;
};

}  // namespace tarvek::testing
