// The agent loop at its production period on a virtual clock, against a fake
// control plane: the turns happen at once, in the order the grid sets.
#include "core/agent_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::LogCapture;

// Time that passes only when the loop sleeps or a test says so.
class VirtualClock {
 public:
  using TimePoint = AgentLoopClock::TimePoint;
  // Every virtual time is kStart plus the elapsed nanoseconds, which start at zero.
  static constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(1);

  AgentLoopClock clock() {
    AgentLoopClock c;
    c.now = [this] { return now(); };
    // Sleeping jumps the clock to the wake time instead of waiting, so every turn runs at once in
    // wall-clock terms.
    c.sleepUntil = [this](TimePoint t) { advanceTo(t); };
    return c;
  }
  TimePoint now() const { return kStart + std::chrono::nanoseconds(elapsed_.load()); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(elapsed_.load()); }
  void advance(std::chrono::nanoseconds d) { elapsed_ += d.count(); }
  // Moves forward only: a target at or before now changes nothing. The compare-exchange retries
  // with the value it reloaded, so an advance from another thread between load and store is not
  // lost.
  void advanceTo(TimePoint t) {
    auto target = (t - kStart).count();
    auto current = elapsed_.load();
    while (target > current && !elapsed_.compare_exchange_weak(current, target)) {
    }
  }

 private:
  // Nanoseconds since kStart; atomic because the control plane's server thread reads it while the
  // loop moves it.
  std::atomic<int64_t> elapsed_{0};
};

class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A reader that returns empty for every name gives the defaults, which the lines below
    // override.
    options.config = loadConfig([](const char*) { return std::string(); });
    options.config.controlPlaneURL = controlPlane.url() + "/api/v1/admin/infra";
    options.config.apiKey = "k3y";
    options.hostname = "node-7";
    options.client.proxy = {};
    options.clock = clock.clock();
    // Fixed inventory; its values reappear in the heartbeat body checked below.
    options.operations.gatherInventory = [] {
      VPSMetadata m;
      m.AgentID = m.Hostname = "node-7";
      m.PublicIP = "203.0.113.7";
      m.OSName = "Debian GNU/Linux 12 (bookworm)";
      m.CPUCores = 2;
      m.Region = "sa-east";
      m.Capabilities = {"Docker"};
      return m;
    };
    options.operations.collectMetrics = [] {
      DetailedMetrics m;
      m.AgentID = "node-7";
      m.Timestamp = "2026-12-15T16:00:00-03:00";
      return m;
    };
    options.operations.isNewerVersion = [](std::string_view v) { return v == "9.9.9"; };
    // Records "action target" under the mutex shared with answer, and reports success with output
    // "done <target>".
    options.operations.runCommand = [this](const HeartbeatResponse& r) {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(r.Action + " " + r.Target);
      return CommandResponse{r.CommandID, true, "done " + r.Target, ""};
    };
    controlPlane.setHandler([this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  }

  // Records when (on the virtual clock) each request arrived, and answers it.
  void answer(const httplib::Request& req, httplib::Response& res) {
    // The part after "/agent/" (seven characters); for example ".../agent/command/response" gives
    // "command/response".
    std::string endpoint = req.path.substr(req.path.find("/agent/") + 7);
    std::function<void(httplib::Response&)> reply;
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.emplace_back(endpoint, clock.elapsed());
      // Scripted heartbeat replies are taken in order under the lock and applied outside it; once
      // they are used up, every request gets the plain ok reply.
      if (endpoint == "heartbeat" && !heartbeatReplies.empty()) {
        reply = heartbeatReplies.front();
        heartbeatReplies.erase(heartbeatReplies.begin());
      }
    }
    if (reply) {
      reply(res);
    } else {
      res.set_content(R"({"status":"ok"})", "application/json");
    }
  }

  // Counts arrivals for one endpoint under the lock shared with the server thread.
  size_t arrived(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count_if(arrivals.begin(), arrivals.end(),
                                             [&](auto& a) { return a.first == endpoint; }));
  }

  // Runs the loop on this thread until `done` holds (or a generous wall-clock deadline passes).
  void runUntil(std::function<bool()> done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The loop stops once done holds or the wall-clock deadline passes, so a stuck loop cannot
    // hang the test.
    options.stopRequested = [&] { return done() || std::chrono::steady_clock::now() > deadline; };
    runAgentLoop(options);
    // Checked again after return, since the loop also stops at the deadline.
    ASSERT_TRUE(done()) << "the loop did not get there within a minute";
  }

  std::vector<testing::RecordedRequest> requestsTo(const std::string& endpoint) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : controlPlane.requests()) {
      if (r.path == "/api/v1/admin/infra/agent/" + endpoint) out.push_back(r);
    }
    return out;
  }

  FakeHttpServer controlPlane;
  VirtualClock clock;
  AgentLoopOptions options;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> arrivals;
  std::vector<std::function<void(httplib::Response&)>> heartbeatReplies;
  std::vector<std::string> commands;
};

TEST_F(AgentLoopTest, OneHeartbeatAndOneMetricsPostPerPeriodOnTheGrid) {
  runUntil([&] { return arrived("heartbeat") >= 3 && arrived("metrics") >= 3; });
  // Nothing before the first period, then one of each per 30 s tick.
  for (auto& [endpoint, at] : arrivals) {
    // Arrivals fall only on multiples of the 30 s period, and none comes before the first.
    EXPECT_EQ(at % 30s, 0ns) << endpoint << " at " << at.count();
    EXPECT_GE(at, 30s) << endpoint;
  }
  // Each of the first three ticks has exactly two arrivals, one heartbeat and one metrics post.
  for (auto tick : {30s, 60s, 90s}) {
    EXPECT_EQ(std::count_if(arrivals.begin(), arrivals.end(), [&](auto& a) { return a.second == tick; }), 2)
        << "tick " << tick.count();
  }

  const auto hb = requestsTo("heartbeat")[0];
  EXPECT_EQ(hb.method, "POST");
  EXPECT_EQ(hb.header("Authorization"), "Bearer k3y");
  EXPECT_EQ(hb.header("Content-Type"), "application/json");
  // The inventory in snake_case, with unset fields as empty strings or zeros and status ONLINE.
  EXPECT_EQ(hb.body,
            R"j({"agent_id":"node-7","hostname":"node-7","public_ip":"203.0.113.7","os_name":"Debian GNU/Linux 12 (bookworm)",)j"
            R"("cpu_cores":2,"cpu_model":"","total_ram_gb":0,"total_disk_gb":0,"status":"ONLINE","region":"sa-east",)"
            R"("city":"","state":"","country":"","country_code":"","latitude":0,"longitude":0,"version":"1.4.9",)"
            R"("timezone":"","capabilities":["Docker"]})");
  EXPECT_EQ(requestsTo("metrics")[0].body.substr(0, 25), R"({"agent_id":"node-7","cpu)");
  EXPECT_TRUE(commands.empty());
}

TEST_F(AgentLoopTest, RepliesThatCarryNoUsableCommand) {
  options.config.apiKey = "";
  // Three replies that run nothing: a 201 status, an update_available given as a string, and an
  // empty action. Waiting for a fourth heartbeat makes sure all three were used.
  heartbeatReplies = {
      [](httplib::Response& res) {
        res.status = 201;
        res.set_content(R"({"command_id":"a","action":"logs","target":"x"})", "application/json");
      },
      [](httplib::Response& res) {
        res.set_content(R"({"update_available":"true","command_id":"b","action":"logs","target":"x"})",
                        "application/json");
      },
      [](httplib::Response& res) { res.set_content(R"({"command_id":"c","action":"","target":"x"})", "application/json"); },
  };
  LogCapture log;
  runUntil([&] { return arrived("heartbeat") >= 4; });
  EXPECT_TRUE(requestsTo("command/response").empty());
  EXPECT_TRUE(commands.empty());
  // With an empty API key no Authorization header is sent.
  EXPECT_FALSE(requestsTo("heartbeat")[0].hasHeader("Authorization"));
}

TEST_F(AgentLoopTest, AnnouncementThenCommandThenResult) {
  // "ACTION" in capitals is still read as the action, and the newer version is only announced in
  // the log.
  heartbeatReplies = {[](httplib::Response& res) {
    res.set_content(R"({"update_available":true,"latest_version":"9.9.9","command_id":"c1","ACTION":"restart","target":"web"})",
                    "application/json");
  }};
  LogCapture log;
  runUntil([&] { return arrived("command/response") >= 1; });
  auto response = requestsTo("command/response")[0];
  // The result echoes the command id; an empty error is left out of the body.
  EXPECT_EQ(response.body, R"({"command_id":"c1","success":true,"output":"done web"})");
  EXPECT_EQ(response.header("Authorization"), "Bearer k3y");
  EXPECT_EQ(commands, std::vector<std::string>{"restart web"});
  EXPECT_NE(log.text().find("[Update] Nova versao 9.9.9 anunciada (sera aplicada na checagem diaria)\n"),
            std::string::npos)
      << log.text();
}

TEST_F(AgentLoopTest, LongCommandIsFollowedByOneTurnOfEachThenTheGrid) {
  heartbeatReplies = {[](httplib::Response& res) {
    res.set_content(R"({"command_id":"u1","action":"update_agent"})", "application/json");
  }};
  // The command takes three and a quarter periods; the ticks it spans are not
  // made up afterwards.
  options.operations.runCommand = [this](const HeartbeatResponse& r) {
    // The command runs from the 30 s tick to 30 + 97.5 = 127.5 s, so the ticks at 60, 90 and 120 s
    // pass with no turn.
    clock.advance(30s * 3 + 7500ms);
    return CommandResponse{r.CommandID, false, "", "Falha no update: HTTP 404 ao baixar"};
  };
  runUntil([&] { return arrived("heartbeat") >= 3 && arrived("metrics") >= 3; });
  std::lock_guard<std::mutex> lock(mutex);
  auto done = std::find_if(arrivals.begin(), arrivals.end(), [](auto& a) { return a.first == "command/response"; });
  ASSERT_NE(done, arrivals.end());
  // The result, then a heartbeat and a metrics post, then at least two more arrivals.
  ASSERT_GE(arrivals.end() - done, 5);
  std::chrono::nanoseconds finished = done->second;
  // Right after the result: one heartbeat and one metrics post, at once.
  std::vector<std::string> next{(done + 1)->first, (done + 2)->first};
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<std::string>{"heartbeat", "metrics"}));
  EXPECT_EQ((done + 1)->second, finished);
  EXPECT_EQ((done + 2)->second, finished);
  // Then the grid again: the next tick after the command ended.
  auto nextTick = (finished / 30s + 1) * 30s;
  // 127.5 s / 30 s truncates to 4, so the next arrival is at (4 + 1) × 30 = 150 s.
  EXPECT_EQ((done + 3)->second, std::chrono::nanoseconds(nextTick));
}

TEST_F(AgentLoopTest, UnreachableControlPlaneLogsOncePerHeartbeat) {
  testing::RefusedPort refused;
  // A port that refuses connections, so every request fails.
  options.config.controlPlaneURL = "http://127.0.0.1:" + std::to_string(refused.port()) + "/api";
  std::atomic<int> metricsTurns{0};
  // Turns are counted through the operations, since no request arrives anywhere.
  options.operations.collectMetrics = [&] {
    ++metricsTurns;
    return DetailedMetrics{};
  };
  std::atomic<int> heartbeatTurns{0};
  options.operations.gatherInventory = [&] {
    ++heartbeatTurns;
    return VPSMetadata{};
  };
  {
    LogCapture log;
    runUntil([&] { return heartbeatTurns >= 3 && metricsTurns >= 3; });
    // Drops the callback that refers to locals of runUntil's finished call.
    options.stopRequested = nullptr;
    std::string text = log.text();
    EXPECT_TRUE(text.find("[Agent] Tarvek Node Agent started. Hostname: node-7. Outbound to: " +
                          options.config.controlPlaneURL + ". Interval: 30s\n") != std::string::npos)
        << text;
    // The start line and one line per heartbeat turn; nothing for metrics.
    EXPECT_EQ(log.count("[Heartbeat] Connection error: "), static_cast<size_t>(heartbeatTurns.load())) << text;
    // Every log line ends in a newline: the start line plus one per heartbeat turn.
    EXPECT_EQ(log.count("\n"), static_cast<size_t>(heartbeatTurns.load()) + 1) << text;
  }
}

}  // namespace
}  // namespace tarvek
