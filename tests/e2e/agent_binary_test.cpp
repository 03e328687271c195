// The real agent binary at the production 30-second period against a fake
// control plane: silence for the first period, then one heartbeat and one
// metrics post.
#include <gtest/gtest.h>

#include <thread>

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
  AgentProcess agent({}, {"CONTROL_PLANE_URL=" + base, "AGENT_API_KEY=e2e-key", "AGENT_REGION=e2e",
                          "CADDY_ADMIN_URL=http://127.0.0.1:" + std::to_string(testing::refusedPort()), "TZ=UTC"});
  const auto started = std::chrono::steady_clock::now();

  EXPECT_FALSE(controlPlane.waitForRequests(1, 29s)) << "nothing may be sent during the first period";
  ASSERT_FALSE(agent.waitForExit(0ms)) << agent.err();
  // The first turns: the heartbeat may wait up to 5 s on the public address service.
  ASSERT_TRUE(controlPlane.waitForRequests(2, 15s)) << agent.err();
  const auto firstArrival = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(2s);
  agent.stop();

  EXPECT_GE(firstArrival, 29s);
  size_t heartbeats = 0;
  size_t metrics = 0;
  for (const auto& r : controlPlane.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer e2e-key");
    heartbeats += r.path == "/api/v1/admin/infra/agent/heartbeat";
    metrics += r.path == "/api/v1/admin/infra/agent/metrics";
  }
  EXPECT_EQ(heartbeats, 1u);
  EXPECT_EQ(metrics, 1u);
  EXPECT_TRUE(agent.err().find("[Agent] Tarvek Node Agent started. Hostname: ") != std::string::npos) << agent.err();
  EXPECT_NE(agent.err().find(". Outbound to: " + base + ". Interval: 30s\n"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.out(), "");
}

}  // namespace
}  // namespace tarvek
