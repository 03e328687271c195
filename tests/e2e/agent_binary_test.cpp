// The real agent binary at the production 30-second period against a fake
// control plane: silence for the first period, then one heartbeat and one
// metrics post.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "docker/path_encoding.h"
#include "docker/socket_client.h"
#include "support/agent_process.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeHttpServer;

TEST(AgentBinary, FirstHeartbeatAndMetricsAfterThirtySeconds) {
  FakeHttpServer controlPlane;
  controlPlane.reply(200, R"({"status":"ok"})");
  const std::string base = controlPlane.url() + "/api/v1/admin/infra";
  // The admin URL points at a port that refuses connections, so the agent's calls to it fail at
  // once.
  testing::RefusedPort noCaddy;
  AgentProcess agent({}, {"CONTROL_PLANE_URL=" + base, "AGENT_API_KEY=e2e-key", "AGENT_REGION=e2e",
                          "CADDY_ADMIN_URL=" + noCaddy.url(), "TZ=UTC"});
  const auto started = std::chrono::steady_clock::now();

  // waitForRequests returns false when the count is not reached in time, so false here means no
  // request arrived within 29 s of start.
  EXPECT_FALSE(controlPlane.waitForRequests(1, 29s)) << "nothing may be sent during the first period";
  // A zero wait only checks that the agent is still running; stderr is printed if it has exited.
  ASSERT_FALSE(agent.waitForExit(0ms)) << agent.err();
  // The first turns: the heartbeat may wait up to 5 s on the public address service.
  ASSERT_TRUE(controlPlane.waitForRequests(2, 15s)) << agent.err();
  const auto firstArrival = std::chrono::steady_clock::now() - started;
  // The extra 2 s lets any duplicate post arrive before counting, so a second heartbeat or metrics
  // post would show up as a count of 2.
  std::this_thread::sleep_for(2s);
  agent.stop();

  EXPECT_GE(firstArrival, 29s);
  size_t heartbeats = 0;
  size_t metrics = 0;
  for (const auto& r : controlPlane.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer e2e-key");
    // Paths are compared whole: the base path followed by agent/heartbeat or agent/metrics.
    heartbeats += r.path == "/api/v1/admin/infra/agent/heartbeat";
    metrics += r.path == "/api/v1/admin/infra/agent/metrics";
  }
  EXPECT_EQ(heartbeats, 1u);
  EXPECT_EQ(metrics, 1u);
  EXPECT_TRUE(agent.err().find("[Agent] Tarvek Node Agent started. Hostname: ") != std::string::npos) << agent.err();
  EXPECT_NE(agent.err().find(". Outbound to: " + base + ". Interval: 30s\n"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.out(), "");
}

// Polls condition every 100 ms and returns true as soon as it holds. Even with a zero timeout,
// condition is evaluated once.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The agent with both background tasks: it reaches the test Engine at the
// production socket path through a private mount namespace, restarts a
// container that was stable and then stopped, and keeps its heartbeat grid.
TEST(AgentBinary, BackgroundTasksRunBesideTheHeartbeatGrid) {
  const char* socketEnv = std::getenv("TARVEK_TEST_DOCKER_SOCKET");
  // The Engine socket comes from the environment that the test script sets; the test cannot run
  // without it.
  ASSERT_TRUE(socketEnv && *socketEnv) << "TARVEK_TEST_DOCKER_SOCKET is not set: run through scripts/test.sh";
  const std::string socket = socketEnv;
  using Json = nlohmann::json;
  // The pid keeps the name apart from other runs that share the Engine.
  const std::string name = "tarvek-e2e-" + std::to_string(getpid()) + "-web";
  const std::string path = "/containers/" + escapePathSegment(name);
  Json config = {{"Image", "tarvek-test/busybox:latest"},
                 {"Cmd", {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.2; done"}},
                 {"Labels", {{"tarvek.test", "1"}}}};
  auto created = dockerSocketHTTPStatus("POST", "/containers/create?name=" + escapeQueryComponent(name), config.dump(),
                                        socket);
  ASSERT_TRUE(created.ok()) << created.error().message;
  ASSERT_EQ(created->status, 201) << created->body;
  // Removes the container by force when the scope ends, whether the test passes or returns early
  // on a failed ASSERT.
  struct Cleanup {
    std::string path, socket;
    ~Cleanup() { (void)dockerSocketHTTPStatus("DELETE", path + "?force=true", std::nullopt, socket); }
  } cleanup{path, socket};
  auto startedReply = dockerSocketHTTPStatus("POST", path + "/start", std::nullopt, socket);
  ASSERT_TRUE(startedReply.ok()) << startedReply.error().message;
  ASSERT_EQ(startedReply->status, 204) << startedReply->body;
  // The container's State object, or an empty object when the inspect call fails.
  auto state = [&] {
    auto body = dockerSocketHTTP("GET", path + "/json", std::nullopt, socket);
    return body ? Json::parse(body.value(), nullptr, false)["State"] : Json::object();
  };

  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> heartbeats;
  FakeHttpServer controlPlane;
  // The handler may run on a thread other than the test's, so heartbeat arrival times are recorded
  // under the mutex.
  controlPlane.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/agent/heartbeat")) {
      std::lock_guard<std::mutex> lock(mutex);
      heartbeats.push_back(std::chrono::steady_clock::now());
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // A private /run holding only the test Engine's socket at /var/run/docker.sock.
  const std::string enter =
      "mount -t tmpfs tmpfs /var/run && touch /var/run/docker.sock && mount --bind \"$0\" /var/run/docker.sock && "
      "exec \"$@\"";
  testing::RefusedPort noCaddy;
  AgentProcess agent({}, {"CONTROL_PLANE_URL=" + controlPlane.url() + "/api", "AGENT_REGION=e2e",
                          "CADDY_ADMIN_URL=" + noCaddy.url(), "TZ=UTC",
                          "AGENT_MONITOR=1", "MONITOR_INTERVAL=1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                     {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", enter, socket});
  const auto started = std::chrono::steady_clock::now();

  ASSERT_TRUE(waitUntil([&] { return agent.err().find("[Monitor] Container monitor ativo (intervalo 1s, max 3 tentativas)\n") != std::string::npos; }, 30s))
      << agent.err();
  // Only the format of the daily check line is checked: a date, 03:00:00 and the zone name, not
  // which day.
  const std::regex dailyLine(R"(\[Update\] Proxima checagem diaria de versao: \d{4}-\d\d-\d\d 03:00:00 \(America/Sao_Paulo\)\n)");
  EXPECT_TRUE(waitUntil([&] { return std::regex_search(agent.err(), dailyLine); }, 30s)) << agent.err();

  // Stable: running through more than three one-second passes since it started.
  ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - started > 5s; }, 10s));
  // The container is killed from outside the agent. The monitor must log a first attempt and
  // trigger a restart, after which the Engine must report it running again.
  auto killed = dockerSocketHTTPStatus("POST", path + "/kill", std::nullopt, socket);
  ASSERT_TRUE(killed.ok()) << killed.error().message;
  ASSERT_EQ(killed->status, 204) << killed->body;
  ASSERT_TRUE(waitUntil([&] { return agent.err().find("[Monitor] restart disparado em " + name + "\n") != std::string::npos; }, 30s))
      << agent.err();
  EXPECT_NE(agent.err().find("[Monitor] problema em " + name + ": down (tentativa 1)\n"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return state().value("Running", false); }, 30s)) << state().dump();

  // The grid: the first heartbeat one period after start, the next one period later.
  ASSERT_TRUE(waitUntil([&] { std::lock_guard<std::mutex> lock(mutex); return heartbeats.size() >= 2; }, 80s))
      << agent.err();
  agent.stop();
  std::lock_guard<std::mutex> lock(mutex);
  // The first heartbeat must come 29 to 40 s after start and the next 25 to 35 s later, so the
  // monitor and the restart must not shift the 30 s grid.
  EXPECT_GE(heartbeats[0] - started, 29s);
  EXPECT_LE(heartbeats[0] - started, 40s);
  EXPECT_GE(heartbeats[1] - heartbeats[0], 25s);
  EXPECT_LE(heartbeats[1] - heartbeats[0], 35s);
  // The listing-failure line must not appear, so the monitor reached the Engine through the mount
  // on every pass.
  EXPECT_EQ(agent.err().find("Falha ao listar"), std::string::npos) << agent.err();
  // Under the sanitizer presets the three threads' reports would show here.
  EXPECT_EQ(agent.err().find("Sanitizer"), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace tarvek
