// The monitor's passes against the real Docker Engine of the test services,
// with a loopback control plane taking the alerts. The Engine is shared with
// the rest of the suite, so each test's passes see only its own containers.
#include "monitor/monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "docker/path_encoding.h"
#include "support/docker_engine_fixture.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace tarvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::LogCapture;
using Json = nlohmann::json;

// options().timestamp returns this fixed value, so alert bodies can be compared byte for byte with
// alertBody.
constexpr char kTimestamp[] = "2026-03-15T03:00:00-03:00";
// Exits promptly on SIGTERM, so a restart does not wait out its 10 seconds.
const Json kServeCmd = {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.2; done"};

// The condition is checked before the deadline each round, so a condition that becomes true right
// at the deadline still counts. Between checks the loop polls every 50 ms, and it returns false
// only after the deadline has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Each test gets a unique name prefix, a temporary control directory mounted into its containers
// at /ctl, a fake control plane and one MonitorTables that lives across all of the test's passes.
// Tests create files in the control directory to steer the containers' commands and healthchecks.
class MonitorOnEngine : public testing::RealDockerEngine {
 protected:
  void SetUp() override {
    RealDockerEngine::SetUp();
    // When the base setup has already failed fatally, nothing else is prepared.
    if (HasFatalFailure()) return;
    prefix_ = uniqueName("mon");
    char templ[] = "/tmp/tarvek-monitor-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    ctl_ = templ;
    // The "/api" suffix is why alerts arrive at /api/agent/monitor-alert.
    env_["CONTROL_PLANE_URL"] = plane_.url() + "/api";
    // By default every alert is accepted; tests switch the reply to simulate a refusing control
    // plane.
    plane_.reply(200, "{}");
  }
  void TearDown() override {
    RealDockerEngine::TearDown();
    fs::remove_all(ctl_);
  }

  // A container of this test, with the control directory mounted at /ctl.
  std::string make(const std::string& role, const Json& extra = Json::object()) {
    const std::string name = prefix_ + "-" + role;
    Json config = {{"Image", testing::kTestImage},
                   {"Cmd", kServeCmd},
                   {"Labels", {{"tarvek.test", "1"}}},
                   {"HostConfig", {{"Binds", {ctl_.string() + ":/ctl"}}}}};
    // With merge_patch, objects are merged and other values are replaced. An extra Labels object
    // therefore keeps the tarvek.test label, while an extra Cmd replaces kServeCmd.
    config.merge_patch(extra);
    createFrom(name, config);
    return name;
  }
  void kill(const std::string& name) {
    // The kill request must answer 204, and the helper then waits for the exit so the next pass
    // already sees the container stopped.
    auto reply = dockerSocketHTTPStatus("POST", "/containers/" + escapePathSegment(name) + "/kill", std::nullopt, socket_);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 204) << reply->body;
    waitForExit(name);
  }
  bool running(const std::string& name) { return inspect(name)["State"].value("Running", false); }
  std::string health(const std::string& name) {
    Json h = inspect(name)["State"]["Health"];
    // A container without a healthcheck has no Health object, and this returns "" for it.
    return h.is_object() ? h.value("Status", "") : "";
  }

  MonitorOptions options() {
    MonitorOptions o;
    // The variables are looked up in env_ at call time, so changes a test makes to env_ after
    // building the options still take effect.
    o.env = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    o.dockerSocket = socket_;
    // The real listing, narrowed to this test's containers.
    o.listContainers = [this]() -> std::optional<ContainerList> {
      auto all = listDockerContainers(socket_);
      // A failed listing is passed on unchanged, so monitorPass still sees the failure.
      if (!all) return all;
      ContainerList mine;
      for (auto& entry : *all) {
        // Only names that start with this test's prefix are kept, so containers of other tests on
        // the shared Engine are invisible to the pass.
        if (containerNameOf(entry).rfind(prefix_, 0) == 0) mine.push_back(std::move(entry));
      }
      return mine;
    };
    // The hostname is fixed at "node-1" so that it matches the text alertBody builds.
    o.hostname = [] { return std::string("node-1"); };
    o.timestamp = [] { return std::string(kTimestamp); };
    return o;
  }
  static std::string containerNameOf(const ContainerListEntry& e) {
    auto names = e.find("Names");
    if (names == e.end() || !names->is_array() || names->empty() || !names->front().is_string()) return "";
    // Drops the first character, the leading slash, of the first name. An entry with no usable
    // name gives "" and is filtered out.
    return names->front().get<std::string>().substr(1);
  }

  // Passes with the settings the environment gives now.
  void passes(int n) {
    // Settings and control-plane configuration are re-read on every call, so env_ changes made
    // between calls apply to the next passes. tables_ carries state from one call to the next.
    const MonitorSettings settings = readMonitorSettings(options().env);
    const ControlPlaneSettings plane = ControlPlaneSettings::fromConfig(loadConfig(options().env));
    for (int i = 0; i < n; ++i) monitorPass(tables_, settings, plane, options());
  }

  std::vector<testing::RecordedRequest> alerts() { return plane_.requests(); }

  std::string alertBody(const std::string& name, const std::string& incident, const std::string& message,
                        bool recovered) {
    // Builds the exact expected request body, with the keys in alphabetical order.
    return R"({"container":")" + name + R"(","hostname":"node-1","incident_type":")" + incident +
           R"(","message":")" + message + R"(","recovered":)" + (recovered ? "true" : "false") +
           R"(,"timestamp":")" + kTimestamp + R"("})";
  }

  std::string prefix_;
  fs::path ctl_;
  std::map<std::string, std::string> env_;
  FakeHttpServer plane_;
  MonitorTables tables_;
};

TEST_F(MonitorOnEngine, StableContainerThatStopsIsRestartedOnceAndResetSilently) {
  LogCapture log;
  const std::string web = make("web");
  start(web);
  // Three healthy passes arm the entry; only an armed container is restarted when it goes down.
  passes(3);
  ASSERT_TRUE(tables_.entry(web).armed);

  kill(web);
  passes(1);
  // The first failed pass logs attempt 1 and triggers a restart in that same pass.
  EXPECT_EQ(log.messages(), "[Monitor] problema em " + web + ": down (tentativa 1)\n[Monitor] restart disparado em " +
                                web + "\n");
  EXPECT_TRUE(waitUntil([&] { return running(web); })) << inspect(web).dump();

  // Healthy again: three passes reset the incident without a word.
  passes(3);
  // After three healthy passes the incident is cleared with no log line and no alert, leaving the
  // entry as it was when first armed.
  EXPECT_EQ((tables_.entry(web)), (MonitorTables::Entry{true, 0, false, 3}));
  EXPECT_EQ(log.count("[Monitor]"), 2u);
  EXPECT_TRUE(alerts().empty());
}

TEST_F(MonitorOnEngine, ContainerThatStaysDownIsEscalatedUntilAccepted) {
  LogCapture log;
  // kServeCmd[2] is the loop script. The prepended test makes the container exit with status 1 at
  // once whenever /ctl/down exists, so every restart falls straight back to down.
  const std::string db = make("db", {{"Cmd", {"sh", "-c", "[ -e /ctl/down ] && exit 1; " + kServeCmd[2].get<std::string>()}}});
  start(db);
  passes(3);
  std::ofstream(ctl_ / "down") << "";
  kill(db);

  passes(1);  // attempt 1: restarted, and down again at once
  waitForExit(db);
  EXPECT_FALSE(running(db));
  // Attempt 2 logs the problem but triggers no new restart, since the expected log holds only one
  // restart line.
  passes(1);
  EXPECT_TRUE(alerts().empty());

  plane_.reply(503, R"({"error":"busy"})");
  // Attempt 3 reaches the default limit of 3 tries and escalates. The 503 reply leaves the entry
  // not alerted, so the next pass sends the alert again.
  passes(1);  // attempt 3: escalated, refused
  ASSERT_EQ(alerts().size(), 1u);
  const auto first = alerts()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/agent/monitor-alert");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, alertBody(db, "down", "nao voltou apos 3 tentativas", false));
  EXPECT_FALSE(tables_.entry(db).alerted);

  plane_.reply(200, "{}");
  passes(1);  // attempt 4: sent again, accepted
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1].body, alertBody(db, "down", "nao voltou apos 4 tentativas", false));
  // Once an alert is accepted, later failed passes only log the problem line.
  passes(1);  // attempt 5: only the problem line
  EXPECT_EQ(alerts().size(), 2u);

  const std::string want = "[Monitor] problema em " + db + ": down (tentativa 1)\n" +
                           "[Monitor] restart disparado em " + db + "\n" +
                           "[Monitor] problema em " + db + ": down (tentativa 2)\n" +
                           "[Monitor] problema em " + db + ": down (tentativa 3)\n" +
                           "[Monitor] Escalada recusada para " + db + ": HTTP 503\n" +
                           "[Monitor] problema em " + db + ": down (tentativa 4)\n" +
                           "[Monitor] Escalada enviada para " + db + ": nao voltou apos 4 tentativas\n" +
                           "[Monitor] problema em " + db + ": down (tentativa 5)\n";
  EXPECT_EQ(log.messages(), want);
}

TEST_F(MonitorOnEngine, UnhealthyContainerRecoversWithOneRecoveryAlert) {
  // With a limit of one try, the first failed pass both restarts and escalates.
  env_["AGENT_MONITOR_MAX_TRIES"] = "1";
  LogCapture log;
  // Healthcheck durations are in nanoseconds here, an interval of 0.1 s and a timeout of 2 s. The
  // test command fails while /ctl/sick exists.
  const std::string app = make("app", {{"Healthcheck",
                                        {{"Test", {"CMD", "test", "!", "-e", "/ctl/sick"}},
                                         {"Interval", 100000000},
                                         {"Timeout", 2000000000},
                                         {"Retries", 1}}}});
  start(app);
  passes(3);
  ASSERT_TRUE(tables_.entry(app).armed);

  std::ofstream(ctl_ / "sick") << "";
  ASSERT_TRUE(waitUntil([&] { return health(app) == "unhealthy"; })) << inspect(app).dump();
  passes(1);  // with one try: restart and escalation in the same pass
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].body, alertBody(app, "unhealthy", "nao voltou apos 1 tentativas", false));
  EXPECT_TRUE(tables_.entry(app).alerted);

  fs::remove(ctl_ / "sick");
  ASSERT_TRUE(waitUntil([&] { return health(app) == "healthy"; })) << inspect(app).dump();
  // Two healthy passes are not yet enough to count as recovered, so no alert is sent.
  passes(2);
  EXPECT_EQ(alerts().size(), 1u);
  // The third healthy pass sends the single recovery alert, with incident "down" and recovered
  // true, because the incident had been escalated.
  passes(1);
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1].body, alertBody(app, "down", "recuperado automaticamente", true));
  passes(3);
  EXPECT_EQ(alerts().size(), 2u);

  const std::string want = "[Monitor] problema em " + app + ": unhealthy (tentativa 1)\n" +
                           "[Monitor] restart disparado em " + app + "\n" +
                           "[Monitor] Escalada enviada para " + app + ": nao voltou apos 1 tentativas\n" +
                           "[Monitor] " + app + " recuperou sozinho\n" +
                           "[Monitor] Escalada enviada para " + app + ": recuperado automaticamente\n";
  EXPECT_EQ(log.messages(), want);
}

TEST_F(MonitorOnEngine, ExcludedAndNeverStableContainersAreNeverTouched) {
  // With one try, any monitored problem would restart and alert at once, so a quiet log shows
  // these containers were left alone.
  env_["AGENT_MONITOR_MAX_TRIES"] = "1";
  LogCapture log;
  const std::string labelled = make("labelled", {{"Labels", {{"tarvek.monitor", "false"}}}});
  const std::string ignored = make("ignored");
  const std::string created = make("created");  // never started
  const std::string exited = make("exited", {{"Cmd", {"true"}}});
  // Spaces around the entries are trimmed, so the ignored container matches.
  env_["AGENT_MONITOR_IGNORE"] = "x, " + ignored + " ,y";
  start(labelled);
  start(ignored);
  start(exited);
  waitForExit(exited);
  passes(3);
  kill(labelled);
  kill(ignored);
  passes(3);

  EXPECT_FALSE(running(labelled));
  EXPECT_FALSE(running(ignored));
  EXPECT_EQ(inspect(created)["State"].value("Status", ""), "created");
  EXPECT_EQ(inspect(exited)["State"].value("Status", ""), "exited");
  // Opted-out containers get no table entry at all.
  EXPECT_EQ(tables_.entry(labelled), MonitorTables::Entry{});
  EXPECT_EQ(tables_.entry(ignored), MonitorTables::Entry{});
  // The never-started container is counted on all six passes but is never armed, so it is never
  // restarted or reported.
  EXPECT_EQ((tables_.entry(created)), (MonitorTables::Entry{false, 6, false, 0}));
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(alerts().empty());
}

TEST_F(MonitorOnEngine, ForgetsWhatIsNoLongerListedButNotOnAFailedListing) {
  LogCapture log;
  const std::string web = make("swap");
  start(web);
  passes(3);
  ASSERT_TRUE(tables_.entry(web).armed);

  // A listing that fails (no Engine behind the socket) changes nothing.
  MonitorOptions broken = options();
  // With no listing function, the pass lists through dockerSocket, here a path with no Engine
  // behind it, so the listing fails.
  broken.listContainers = nullptr;
  broken.dockerSocket = ctl_.string() + "/no-engine.sock";
  monitorPass(tables_, MonitorSettings{}, ControlPlaneSettings{}, broken);
  EXPECT_EQ(log.messages(), "[Monitor] Falha ao listar containers (docker socket acessivel?)\n");
  EXPECT_TRUE(tables_.entry(web).armed);

  // Replaced by a container of the same name that opts out: forgotten in the first pass.
  auto removed = dockerSocketHTTPStatus("DELETE", "/containers/" + escapePathSegment(web) + "?force=true",
                                        std::nullopt, socket_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  ASSERT_EQ(removed->status, 204) << removed->body;
  // The new container has the same name but opts out by label. Because it is not monitored, the
  // old name's entry is dropped in the next pass.
  make("swap", {{"Labels", {{"tarvek.monitor", "false"}}}});
  passes(1);
  EXPECT_EQ(tables_.entry(web), MonitorTables::Entry{});
  EXPECT_EQ(tables_.trackedNames(), 0u);
}

TEST(MonitorTablesBound, KeepsTheLatestUnlistedNeverArmedNames) {
  MonitorTables t;
  // One armed name, listed in every pass.
  for (int i = 0; i < 3; ++i) {
    t.stableRecovery("armed", true);
    t.prune({"armed"});
  }
  t.markStable("armed");
  // 1,100 never-armed names, each listed once in a pass of its own.
  const int names = static_cast<int>(kMaxUnlistedNames) + 76;
  for (int i = 0; i < names; ++i) {
    const std::string name = "n" + std::to_string(i);
    t.stableRecovery(name, true);
    t.recordFailure(name);
    t.prune({"armed", name});
  }
  // After the loop, names n0 up to the second-to-last are unlisted and never armed,
  // kMaxUnlistedNames + 75 of them. Only the latest kMaxUnlistedNames are kept, n75 onward, so n0
  // to n74 are gone. The armed name and the last name are still listed, which gives the + 2.
  EXPECT_EQ(t.trackedNames(), kMaxUnlistedNames + 2);  // the last one is still listed
  EXPECT_EQ(t.entry("n74"), MonitorTables::Entry{});
  // Leaving out the last name makes it unlisted too, so the oldest kept one, n75, is dropped and
  // the count falls by one.
  t.prune({"armed"});
  EXPECT_EQ(t.trackedNames(), kMaxUnlistedNames + 1);
  EXPECT_EQ(t.entry("n75"), MonitorTables::Entry{});
  EXPECT_EQ((t.entry("n76")), (MonitorTables::Entry{false, 1, false, 1}));
  EXPECT_EQ((t.entry(std::to_string(names - 1).insert(0, "n"))), (MonitorTables::Entry{false, 1, false, 1}));
  // Armed names do not count toward the bound and survive any number of unlisted ones.
  EXPECT_TRUE(t.entry("armed").armed);
}

TEST(MonitorAlert, UnreachableControlPlaneAndTheDefaultTimestamp) {
  LogCapture log;
  MonitorOptions o;
  ControlPlaneSettings down;
  testing::RefusedPort refused;
  down.primaryURL = refused.url();
  // A refused connection with no backup URL fails the send and logs a failure line, which the test
  // waits for rather than reads at once.
  EXPECT_FALSE(sendMonitorAlert("web", "down", "m", false, down, o));
  EXPECT_TRUE(log.waitFor("[Monitor] Falha ao escalar web: ")) << log.text();

  FakeHttpServer plane;
  ControlPlaneSettings up;
  up.primaryURL = down.primaryURL;
  up.backupURL = plane.url();
  // When the primary is refused, the alert goes to the backup URL.
  EXPECT_TRUE(sendMonitorAlert("web", "down", "m", true, up, o));
  ASSERT_EQ(plane.requestCount(), 1u);
  Json body = Json::parse(plane.requests()[0].body);
  // With no timestamp function, the default is an ISO 8601 local time with Z or a numeric offset.
  // With no hostname function, the hostname is "".
  EXPECT_TRUE(std::regex_match(body.value("timestamp", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << body.dump();
  EXPECT_EQ(body.value("hostname", "?"), "");
}

TEST(MonitorLoop, StartLineThenPassesOnlyWhenEnabled) {
  LogCapture log;
  MonitorTables tables;
  std::map<std::string, std::string> env = {{"AGENT_MONITOR", "yes"}, {"MONITOR_INTERVAL", "90"}};
  MonitorOptions o;
  o.env = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
  o.dockerSocket = "/nonexistent/docker.sock";
  // Keeps the wait between passes short; the start line still reports MONITOR_INTERVAL, 90 s
  // written as 1m30s.
  o.interval = 20ms;
  int passesRun = 0;
  // Two failure lines with stopRequested true on its second call show that a pass runs before each
  // check.
  o.stopRequested = [&] { return ++passesRun == 2; };
  // "yes" is not the exact "1", so the loop returns without a pass or a log line.
  containerMonitorLoop(o, tables);  // off: returns at once
  EXPECT_EQ(passesRun, 0);
  EXPECT_EQ(log.text(), "");

  env["AGENT_MONITOR"] = "1";
  containerMonitorLoop(o, tables);
  EXPECT_EQ(passesRun, 2);
  EXPECT_EQ(log.messages(), "[Monitor] Container monitor ativo (intervalo 1m30s, max 3 tentativas)\n"
                            "[Monitor] Falha ao listar containers (docker socket acessivel?)\n"
                            "[Monitor] Falha ao listar containers (docker socket acessivel?)\n");
}

}  // namespace
}  // namespace tarvek
