#pragma once
// Tests against the real Docker Engine that scripts/test.sh starts
// (scripts/services/dockerd-start.sh) with the busybox image it imports. The
// Engine is shared by every integration test of the suite, so each test works
// on containers of its own names and never assumes an empty Engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docker/path_encoding.h"
#include "docker/socket_client.h"

namespace tarvek::testing {

inline constexpr char kTestImage[] = "tarvek-test/busybox:latest";

// A reply to a test's own Engine request (setting up, checking, cleaning up):
// status 0 with the transport's error as the body when no reply arrived, so
// an assertion on the status shows why.
struct EngineAnswer {
  long status = 0;
  std::string body;
};

inline EngineAnswer engineCall(std::string_view method, std::string_view path,
                               std::optional<std::string_view> body, const std::string& socket) {
  auto reply = dockerSocketHTTPStatus(method, path, body, socket);
  if (!reply) return {0, reply.error().message};
  return {reply->status, std::move(reply->body)};
}

class RealDockerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("TARVEK_TEST_DOCKER_SOCKET");
    if (!socket || !*socket) {
      // An integration test that cannot meet its Engine fails: a skip would pass unseen.
      FAIL() << "TARVEK_TEST_DOCKER_SOCKET is not set: run through scripts/test.sh, which starts dockerd";
    }
    socket_ = socket;
  }

  void TearDown() override {
    for (const auto& id : created_) {
      auto removed = dockerSocketHTTPStatus("DELETE", "/containers/" + escapePathSegment(id) + "?force=true&v=true",
                                            std::nullopt, socket_);
      EXPECT_TRUE(removed.ok()) << removed.error().message;
    }
  }

  std::string uniqueName(const std::string& role) {
    static std::atomic<int> counter{0};
    return "tarvek-t-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + role;
  }

  // Creates a container of the test image running `cmd`; its id. It opts out
  // of monitoring, so an agent under test that monitors this shared Engine
  // never restarts what another test stopped.
  std::string create(const std::string& name, const nlohmann::json& cmd) {
    return createFrom(name, {{"Image", kTestImage},
                             {"Cmd", cmd},
                             {"Labels", {{"tarvek.test", "1"}, {"tarvek.monitor", "false"}}}});
  }

  // Creates a container from a whole create body; its id, removed when the
  // test ends ("" when the Engine did not create it).
  std::string createFrom(const std::string& name, const nlohmann::json& config) {
    auto reply = dockerSocketHTTPStatus("POST", "/containers/create?name=" + escapeQueryComponent(name), config.dump(),
                                        socket_);
    if (!reply) {
      ADD_FAILURE() << reply.error().message;
      return "";
    }
    EXPECT_EQ(reply->status, 201) << reply->body;
    auto id = nlohmann::json::parse(reply->body, nullptr, false).value("Id", "");
    if (!id.empty()) created_.push_back(id);
    return id;
  }

  void start(const std::string& id) {
    auto reply = dockerSocketHTTPStatus("POST", "/containers/" + escapePathSegment(id) + "/start", std::nullopt, socket_);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 204) << reply->body;
  }

  // Blocks until the container has exited (the Engine answers then).
  void waitForExit(const std::string& id) {
    auto reply = dockerSocketHTTPStatus("POST", "/containers/" + escapePathSegment(id) + "/wait", std::nullopt, socket_);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // The Engine's inspect of a container (null when it has none by that name).
  nlohmann::json inspect(const std::string& nameOrId) {
    auto reply = dockerSocketHTTPStatus("GET", "/containers/" + escapePathSegment(nameOrId) + "/json", std::nullopt, socket_);
    if (!reply || reply->status != 200) return nullptr;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  std::string socket_;
  std::vector<std::string> created_;
};

}  // namespace tarvek::testing
