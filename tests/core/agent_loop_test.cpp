// The agent loop at a period of a few hundred milliseconds against a fake
// control plane, with the host probes on a fixture tree.
#include "core/agent_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "host/metrics.h"
#include "support/docker_engine_fixture.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

constexpr auto kPeriod = 400ms;

// Captures the process-wide log while alive.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    previous_ = setLogDescriptor(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~LogCapture() {
    setLogDescriptor(previous_);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  size_t count(const std::string& needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  int fds_[2];
  int previous_;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

// Runs the loop on a thread until the object goes away.
class RunningLoop {
 public:
  explicit RunningLoop(AgentLoopOptions options) : options_(std::move(options)) {
    options_.stopRequested = [this] { return stop_.load(); };
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { runAgentLoop(options_); });
  }
  ~RunningLoop() {
    stop_ = true;
    thread_.join();
  }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  AgentLoopOptions options_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo.reply(200, "203.0.113.7\n", "text/plain");
    options.period = kPeriod;
    options.config = loadConfig([](const char*) { return std::string(); });
    options.config.controlPlaneURL = controlPlane.url() + "/api/v1/admin/infra";
    options.config.apiKey = "k3y";
    options.config.region = "sa-east";
    options.config.tz = "";
    options.client.proxy = {};
    options.paths = HostPaths{TARVEK_FIXTURES_DIR "/host/debian"};
    options.publicIP.echoURL = echo.url() + "/";
    options.publicIP.proxy = {};
    options.publicIP.listInterfaces = [] { return std::vector<InterfaceAddress>{}; };
    options.capabilities.paths = options.paths;
    options.capabilities.caddyAnswers = [](const std::string&) { return false; };
    options.capabilities.listInterfaces = [] { return std::vector<InterfaceAddress>{}; };
    options.geo.serviceURLs = {};
    options.collectMetrics = [] {
      DetailedMetrics m;
      m.AgentID = "n";
      m.Timestamp = "2026-12-15T16:00:00-03:00";
      return m;
    };
  }

  std::vector<testing::RecordedRequest> requestsTo(const std::string& endpoint) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : controlPlane.requests()) {
      if (r.path == "/api/v1/admin/infra" + endpoint) out.push_back(r);
    }
    return out;
  }

  bool waitFor(const std::string& endpoint, size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (requestsTo(endpoint).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  FakeHttpServer controlPlane;
  FakeHttpServer echo;
  AgentLoopOptions options;
};

TEST_F(AgentLoopTest, OneHeartbeatAndOneMetricsPostPerPeriod) {
  std::chrono::steady_clock::time_point firstHeartbeat;
  controlPlane.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/agent/heartbeat") && firstHeartbeat == std::chrono::steady_clock::time_point{}) {
      firstHeartbeat = std::chrono::steady_clock::now();
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  std::chrono::steady_clock::time_point started;
  {
    RunningLoop loop(options);
    started = loop.started();
    ASSERT_TRUE(waitFor("/agent/heartbeat", 3, 10s));
    ASSERT_TRUE(waitFor("/agent/metrics", 3, 10s));
  }
  // Nothing before the first period has passed.
  EXPECT_GE(firstHeartbeat - started, kPeriod - 20ms);
  size_t heartbeats = requestsTo("/agent/heartbeat").size();
  size_t metrics = requestsTo("/agent/metrics").size();
  EXPECT_LE(std::max(heartbeats, metrics) - std::min(heartbeats, metrics), 1u);

  const auto hb = requestsTo("/agent/heartbeat")[0];
  EXPECT_EQ(hb.method, "POST");
  EXPECT_EQ(hb.header("Authorization"), "Bearer k3y");
  EXPECT_EQ(hb.header("Content-Type"), "application/json");
  std::string disk;
  appendJsonNumber(disk, getDiskSpecs(options.paths).TotalGB);
  JsonWriter host;
  host.string(getHostName());
  const std::string h = *std::move(host).finish();
  EXPECT_EQ(hb.body, R"({"agent_id":)" + h + R"(,"hostname":)" + h +
                         R"j(,"public_ip":"203.0.113.7","os_name":"Debian GNU/Linux 12 (bookworm)","cpu_cores":)j" +
                         std::to_string(processorCount()) +
                         R"(,"cpu_model":"AMD EPYC 7763 64-Core Processor","total_ram_gb":7.755153656005859,"total_disk_gb":)" +
                         disk +
                         R"(,"status":"ONLINE","region":"sa-east","city":"","state":"","country":"","country_code":"",)"
                         R"("latitude":0,"longitude":0,"version":"1.4.9","timezone":"America/Sao_Paulo",)"
                         R"("capabilities":["Docker","PostgreSQL","SSD","Backup"]})");
  EXPECT_EQ(requestsTo("/agent/metrics")[0].body.substr(0, 20), R"({"agent_id":"n","cpu)");
}

TEST_F(AgentLoopTest, RepliesThatCarryNoUsableCommand) {
  options.config.apiKey = "";
  char empty[] = "/tmp/tarvek-empty-root.XXXXXX";
  ASSERT_NE(mkdtemp(empty), nullptr);
  options.paths = HostPaths{empty};
  options.capabilities.paths = options.paths;
  std::atomic<int> turn{0};
  controlPlane.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.ends_with("/agent/heartbeat")) return;
    // First a 201 with a command, then a command whose reply has a wrongly typed flag.
    if (turn++ == 0) {
      res.status = 201;
      res.set_content(R"({"command_id":"a","action":"LOGS","target":"x"})", "application/json");
    } else {
      res.set_content(R"({"update_available":"true","command_id":"b","action":"LOGS","target":"x"})", "application/json");
    }
  });
  LogCapture log;
  {
    RunningLoop loop(options);
    ASSERT_TRUE(waitFor("/agent/heartbeat", 3, 10s));
  }
  EXPECT_TRUE(requestsTo("/agent/command/response").empty());
  EXPECT_EQ(log.count("[Agent] Action:"), 0u);
  auto hb = requestsTo("/agent/heartbeat")[0];
  EXPECT_FALSE(hb.hasHeader("Authorization"));
  EXPECT_TRUE(hb.body.ends_with(R"("capabilities":[]})")) << hb.body;
  rmdir(empty);
}

TEST_F(AgentLoopTest, AnnouncementThenCommandThenResult) {
  std::atomic<int> turn{0};
  controlPlane.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/agent/heartbeat") && turn++ == 0) {
      res.set_content(R"({"update_available":true,"latest_version":"9.9.9","command_id":"c1","ACTION":"LOGS","target":"web"})",
                      "application/json");
    }
  });
  LogCapture log;
  {
    RunningLoop loop(options);
    ASSERT_TRUE(waitFor("/agent/command/response", 1, 10s));
  }
  auto response = requestsTo("/agent/command/response")[0];
  EXPECT_EQ(response.body, R"({"command_id":"c1","success":false,"output":"","error":"Ação 'LOGS' não suportada"})");
  EXPECT_EQ(response.header("Authorization"), "Bearer k3y");
  std::string text = log.text();
  size_t announced = text.find("[Update] Nova versao 9.9.9 anunciada (sera aplicada na checagem diaria)\n");
  size_t action = text.find("[Agent] Action: LOGS Target: web\n");
  ASSERT_NE(announced, std::string::npos) << text;
  ASSERT_NE(action, std::string::npos) << text;
  EXPECT_LT(announced, action);
}

TEST_F(AgentLoopTest, LongCommandIsFollowedByOneTurnOfEach) {
  // The command is an update whose download hangs for several periods.
  FakeHttpServer slowDownload;
  slowDownload.setHandler([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(kPeriod * 3 + kPeriod / 4);  // ends a quarter period before a tick
    res.status = 404;
  });
  std::atomic<int> turn{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals;
  controlPlane.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.emplace_back(req.path.substr(req.path.rfind('/') + 1), std::chrono::steady_clock::now());
    }
    if (req.path.ends_with("/agent/heartbeat") && turn++ == 0) {
      res.set_content(R"({"command_id":"u1","action":"update_agent","args":{"download_url":")" + slowDownload.url() +
                          R"(/agent","sha256":")" + std::string(64, 'a') + R"("}})",
                      "application/json");
    }
  });
  {
    RunningLoop loop(options);
    ASSERT_TRUE(waitFor("/agent/command/response", 1, 20s));
    ASSERT_TRUE(waitFor("/agent/heartbeat", 3, 20s));
  }
  EXPECT_EQ(requestsTo("/agent/command/response")[0].body,
            R"({"command_id":"u1","success":false,"output":"","error":"Falha no update: HTTP 404 ao baixar"})");
  std::lock_guard<std::mutex> lock(mutex);
  auto done = std::find_if(arrivals.begin(), arrivals.end(), [](auto& a) { return a.first == "response"; });
  ASSERT_NE(done, arrivals.end());
  // Within half a period after the result: exactly one heartbeat and one metrics post.
  int heartbeats = 0, metrics = 0;
  for (auto it = done + 1; it != arrivals.end() && it->second - done->second < kPeriod / 2; ++it) {
    heartbeats += it->first == "heartbeat";
    metrics += it->first == "metrics";
  }
  EXPECT_EQ(heartbeats, 1);
  EXPECT_EQ(metrics, 1);
}

TEST_F(AgentLoopTest, UnreachableControlPlaneLogsOncePerHeartbeat) {
  options.config.controlPlaneURL = "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api";
  std::atomic<int> metricsTurns{0};
  options.collectMetrics = [&] {
    ++metricsTurns;
    return DetailedMetrics{};
  };
  LogCapture log;
  {
    RunningLoop loop(options);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log.count("[Heartbeat] Connection error: ") < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string text = log.text();
  EXPECT_NE(text.find("[Agent] Tarvek Node Agent started. Hostname: " + getHostName() + ". Outbound to: " +
                      options.config.controlPlaneURL + ". Interval: 30s\n"),
            std::string::npos);
  size_t errors = log.count("[Heartbeat] Connection error: ");
  EXPECT_GE(errors, 3u);
  size_t lines = log.count("\n");
  EXPECT_EQ(lines, errors + 1) << text;  // the start line and one per heartbeat turn, nothing for metrics
  EXPECT_GE(metricsTurns.load(), 2);
}

class AgentLoopEngine : public testing::RealDockerEngine {};

TEST_F(AgentLoopEngine, RestartRoundTrip) {
  const std::string name = uniqueName("loop");
  std::string id = create(name, {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
  start(id);
  std::string startedAt = inspect(id)["State"]["StartedAt"];

  FakeHttpServer controlPlane;
  FakeHttpServer echo;
  std::atomic<int> turn{0};
  controlPlane.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/agent/heartbeat") && turn++ == 0) {
      res.set_content(R"({"command_id":"r-1","action":"restart","target":")" + name + "\"}", "application/json");
    }
  });
  AgentLoopOptions options;
  options.period = kPeriod;
  options.config = loadConfig([](const char*) { return std::string(); });
  options.config.controlPlaneURL = controlPlane.url();
  options.config.region = "x";
  options.client.proxy = {};
  options.paths = HostPaths{TARVEK_FIXTURES_DIR "/host/debian"};
  options.publicIP.echoURL = echo.url();
  options.publicIP.proxy = {};
  options.capabilities.paths = options.paths;
  options.capabilities.caddyAnswers = [](const std::string&) { return false; };
  options.commands.dockerSocket = socket_;
  {
    RunningLoop loop(options);
    ASSERT_TRUE(controlPlane.waitForRequests(3, 20s));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reqs = controlPlane.requests();
      if (std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/agent/command/response"; })) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool found = false;
  for (auto& r : controlPlane.requests()) {
    if (r.path != "/agent/command/response") continue;
    found = true;
    EXPECT_EQ(r.body, R"({"command_id":"r-1","success":true,"output":""})");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(inspect(id)["State"]["Running"].get<bool>());
  EXPECT_NE(inspect(id)["State"]["StartedAt"].get<std::string>(), startedAt);
}

}  // namespace
}  // namespace tarvek
