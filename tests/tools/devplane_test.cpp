// The development control plane, run as the real binary and spoken to over
// HTTP the way the agent and a person at a terminal speak to it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "tools/devplane_process.h"

namespace {
using namespace std::chrono_literals;
using tarvek::testing::Devplane;

// The agent endpoint paths are appended to this prefix; the person's endpoints under /dev and the
// page at / are not.
const std::string kBase = "/api/v1/admin/infra";

// Builds the body with the agent's own encoder, so the plane receives a real agent's format; the
// agent id doubles as hostname. RAM is 7.77 so the plane's one-decimal rounding shows as 7.8 in
// its printed line.
std::string heartbeatBody(const std::string& agent, const std::string& publicIP = "203.0.113.7") {
  tarvek::VPSMetadata m;
  m.AgentID = m.Hostname = agent;
  m.PublicIP = publicIP;
  m.OSName = "Debian 12";
  m.CPUCores = 2;
  m.TotalRAMGB = 7.77;
  m.Status = "ONLINE";
  m.Region = "dev-local";
  m.Version = "1.4.9";
  m.Capabilities = {"Docker", "Caddy"};
  return *tarvek::encodeVPSMetadata(m);
}

// The heartbeat reply as the agent reads it.
tarvek::HeartbeatResponse heartbeat(const Devplane& d, const std::string& agent, const std::string& key = "") {
  // No key by default: an empty key sends no Authorization header, which a plane started without
  // --api-key accepts.
  auto res = d.post(kBase + tarvek::kHeartbeatPath, heartbeatBody(agent), key);
  EXPECT_TRUE(res) << httplib::to_string(res.error()) << d.output();
  // On a failed connection an empty reply is returned, so the caller's checks fail on empty fields
  // instead of dereferencing a missing result.
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  tarvek::HeartbeatResponse reply;
  // Decoding with the agent's decoder checks that the reply is in the agent's format, not merely
  // valid JSON.
  EXPECT_TRUE(tarvek::decodeHeartbeatResponse(res->body, reply).ok()) << res->body;
  return reply;
}

// Queues a command through the person's endpoint and returns the id the plane assigned or kept; an
// empty string means the request failed or the reply had no command_id.
std::string queue(const Devplane& d, const std::string& body) {
  auto res = d.post("/dev/commands", body);
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  return nlohmann::json::parse(res->body).value("command_id", "");
}

// Two commands queued, then three heartbeats: each heartbeat takes the oldest waiting command
// whichever agent sends it, and once both are taken a heartbeat gets none.
TEST(Devplane, QueuedCommandsAreHandedOutOnceInOrder) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  const std::string first = queue(d, R"({"action":"restart","target":"web","args":{"timeout":10,"force":true}})");
  // A caller-supplied command_id is kept as given; the first command has none, so the plane makes
  // one, which must differ from "mine-7".
  const std::string second = queue(d, R"({"command_id":"mine-7","action":"logs","target":"db"})");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(second, "mine-7");

  auto r1 = heartbeat(d, "node-1");
  EXPECT_EQ(r1.Status, "ok");
  EXPECT_EQ(r1.CommandID, first);
  EXPECT_EQ(r1.Action, "restart");
  EXPECT_EQ(r1.Target, "web");
  ASSERT_NE(r1.Args.find("timeout"), nullptr);
  // JSON numbers are compared as doubles, so the integer 10 is checked as 10.0.
  EXPECT_EQ(*r1.Args.find("timeout"), 10.0);
  ASSERT_NE(r1.Args.find("force"), nullptr);
  EXPECT_EQ(*r1.Args.find("force"), true);
  EXPECT_FALSE(r1.UpdateAvailable) << "no latest version was given";

  auto r2 = heartbeat(d, "node-2");
  EXPECT_EQ(r2.CommandID, "mine-7");
  EXPECT_EQ(r2.Action, "logs");
  EXPECT_FALSE(r2.Args.table) << "a command queued without args reaches the agent without them";

  // node-1 again after both commands were handed out: the queue is empty, so the reply has neither
  // action nor id.
  auto r3 = heartbeat(d, "node-1");
  EXPECT_EQ(r3.Action, "");
  EXPECT_EQ(r3.CommandID, "");

  // The plane's heartbeat line: fields in a fixed order, RAM rounded to one decimal, capabilities
  // comma-joined in brackets, and the command handed out after the arrow.
  EXPECT_TRUE(d.waitFor("heartbeat node-1 203.0.113.7 Debian 12 cpu=2 ram=7.8GB caps=[Docker,Caddy] "
                        "region=dev-local version=1.4.9 -> command " + first + " restart web\n"))
      << d.output();
}

// Each body must get 400: empty, not JSON, not an object, action missing, empty or not a string,
// or target, command_id or args of the wrong type. The queue must then still be empty, so none was
// partly accepted.
TEST(Devplane, MalformedMessagesAreRefusedAndQueueNothing) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  for (const char* body : {"", "not json", "[]", "{}", R"({"action":""})", R"({"action":5})",
                           R"({"action":"stop","target":3})", R"({"action":"stop","command_id":7})",
                           R"({"action":"stop","args":[1]})", R"({"action":"stop","args":"x"})"}) {
    auto res = d.post("/dev/commands", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  auto state = d.get("/dev/state");
  ASSERT_TRUE(state);
  // Comparing with an empty JSON array also checks that an empty queue is reported as [] rather
  // than null or absent.
  EXPECT_EQ(nlohmann::json::parse(state->body)["queue"], nlohmann::json::array());

  // A heartbeat that cannot be read is answered with an error and does not
  // take the queued command with it.
  queue(d, R"({"action":"stop","target":"web"})");
  // A truncated JSON body; the plane must answer 400 without touching the queue, which the next
  // heartbeat proves by still receiving "stop".
  auto bad = d.post(kBase + tarvek::kHeartbeatPath, "{\"agent_id\":");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(heartbeat(d, "node-1").Action, "stop");
}

// With --api-key set, every agent endpoint must answer 401 to each refused header, 200 to the
// exact "Bearer <key>", and print neither the real key nor an offered one.
TEST(Devplane, BearerKeyGuardsEveryAgentEndpoint) {
  const std::string key = "s3cret-key-42";
  Devplane d({"--api-key", key});
  ASSERT_GT(d.port(), 0) << d.output();
  queue(d, R"({"action":"restart","target":"web"})");  // the person's endpoints take no key

  struct Endpoint {
    const char* method;
    std::string path;
    std::string body;
  };
  const std::vector<Endpoint> endpoints = {
      {"POST", tarvek::kHeartbeatPath, heartbeatBody("node-1")},
      {"POST", tarvek::kMetricsPath, R"({"agent_id":"node-1"})"},
      {"POST", tarvek::kCommandResponsePath, R"({"command_id":"x","success":true,"output":""})"},
      {"POST", tarvek::kMonitorAlertPath, R"({"container":"web","hostname":"node-1"})"},
      {"GET", tarvek::kLatestVersionPath, ""},
  };
  // No header, a wrong key, a lowercase scheme, the key with no scheme, and the key with one
  // character appended, which catches a prefix-only comparison.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Authorization", "Bearer wrong-key-value"}},
      {{"Authorization", "bearer " + key}},
      {{"Authorization", key}},
      {{"Authorization", "Bearer " + key + "x"}},
  };
  // A bare client is used because the Devplane helpers only build a well-formed header from a key
  // and cannot send these.
  httplib::Client c("127.0.0.1", d.port());
  for (const auto& e : endpoints) {
    for (const auto& h : refused) {
      auto res = std::string(e.method) == "GET" ? c.Get(kBase + e.path, h)
                                                : c.Post(kBase + e.path, h, e.body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << e.path << " with " << (h.empty() ? "no header" : h.begin()->second);
    }
  }
  // Refused heartbeats did not consume the queued command.
  EXPECT_EQ(heartbeat(d, "node-1", key).Action, "restart");
  // With the right key every endpoint answers 200; the heartbeat among them finds an empty queue,
  // since the call above took "restart".
  for (const auto& e : endpoints) {
    auto res = std::string(e.method) == "GET" ? d.get(kBase + e.path, key) : d.post(kBase + e.path, e.body, key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << e.path;
  }

  // Waiting for the line of the last request, the latest-version GET, makes sure the earlier lines
  // are in the output before it is searched.
  ASSERT_TRUE(d.waitFor("latest from 127.0.0.1"));
  const std::string out = d.output();
  EXPECT_NE(out.find("refused POST " + kBase + tarvek::kHeartbeatPath + " from 127.0.0.1"), std::string::npos) << out;
  // Searching for a fragment rather than the whole key also catches a key printed only in part.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << "the key must never be printed:\n" << out;
  EXPECT_EQ(out.find("wrong-key-value"), std::string::npos) << "nor a key that was offered:\n" << out;
}

// The heartbeat body reports version 1.4.9, older than the 1.5.0 given here, so the reply flags an
// update besides the latest-version endpoint returning both values.
TEST(Devplane, LatestVersionIsAnnouncedWhereTheAgentLooksForIt) {
  Devplane d({"--latest-version", "1.5.0", "--download-url", "https://dl.example.net/tarvek-agent"});
  ASSERT_GT(d.port(), 0) << d.output();
  auto res = d.get(kBase + tarvek::kLatestVersionPath);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  tarvek::LatestVersionReply latest;
  EXPECT_TRUE(tarvek::decodeLatestVersionReply(res->body, latest).ok()) << res->body;
  EXPECT_EQ(latest.LatestVersion, "1.5.0");
  EXPECT_EQ(latest.DownloadURL, "https://dl.example.net/tarvek-agent");

  auto hb = heartbeat(d, "node-1");
  EXPECT_TRUE(hb.UpdateAvailable);
  EXPECT_EQ(hb.LatestVersion, "1.5.0");
}

// The state keeps, per agent, the last message of each kind: heartbeat, metrics, command result
// and alert, each filed under the agent it concerns.
TEST(Devplane, StateKeepsTheLatestOfEachMessagePerAgent) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  const std::string id = queue(d, R"({"action":"logs","target":"web"})");
  ASSERT_EQ(heartbeat(d, "node-1").CommandID, id);
  // A second heartbeat from node-1 with another public IP; the state must show this one, not the
  // first.
  ASSERT_TRUE(d.post(kBase + tarvek::kHeartbeatPath, heartbeatBody("node-1", "198.51.100.9")));

  tarvek::DetailedMetrics m;
  m.AgentID = "node-1";
  m.CPUUsage = 12.34;
  m.RAMUsage = 45.1;
  // The integer 61 is printed as 61.0% and the CPU's 12.34 as 12.3%, showing one-decimal
  // formatting of percentages.
  m.DiskUsage = 61;
  m.Load1m = 0.42;
  m.ActiveTCPConns = 57;
  m.RunningProcesses = 213;
  m.DockerActive = 3;
  ASSERT_TRUE(d.post(kBase + tarvek::kMetricsPath, *tarvek::encodeDetailedMetrics(m)));

  // The result names only its command; it is filed under the agent that got it.
  tarvek::CommandResponse result{id, false, "", "container web not found"};
  // The plane must find which agent received this command id, node-1 through the heartbeat above,
  // to file the result there.
  ASSERT_TRUE(d.post(kBase + tarvek::kCommandResponsePath, *tarvek::encodeCommandResponse(result)));

  // The alert names node-2 as hostname, so it is filed under node-2 though node-2 never sent a
  // heartbeat, and node-1's alert stays null.
  tarvek::MonitorAlert alert{"db", "node-2", "unhealthy", "db parou de responder", false, "2026-12-15T19:34:33Z"};
  ASSERT_TRUE(d.post(kBase + tarvek::kMonitorAlertPath, *tarvek::encodeMonitorAlert(alert)));

  auto res = d.get("/dev/state");
  ASSERT_TRUE(res);
  const auto state = nlohmann::json::parse(res->body);
  const auto& node1 = state["agents"]["node-1"];
  EXPECT_EQ(node1["heartbeat"]["body"]["public_ip"], "198.51.100.9") << "the latest heartbeat, not the first";
  EXPECT_EQ(node1["metrics"]["body"]["running_processes"], 213);
  EXPECT_EQ(node1["command_result"]["body"]["error"], "container web not found");
  EXPECT_TRUE(node1["alert"].is_null());
  EXPECT_EQ(state["agents"]["node-2"]["alert"]["body"]["incident_type"], "unhealthy");

  for (const std::string& line : std::vector<std::string>{
           "metrics node-1 cpu=12.3% ram=45.1% disk=61.0% load=0.42 tcp=57 procs=213 docker=3\n",
           "result node-1 " + id + " FAILED: container web not found\n",
           "alert node-2 db unhealthy: db parou de responder\n",
       }) {
    EXPECT_TRUE(d.waitFor(line)) << "missing: " << line << d.output();
  }
}

// A result with newlines, a carriage return, an escape byte and 800 bytes of two-byte characters
// must print as one line, control characters escaped or replaced, cut short with the full byte
// count.
TEST(Devplane, EachEventStaysOnOneShortLine) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  // Container logs: several lines, terminal escapes, and far more than a glance.
  std::string output = "line one\nline two \x1b[31mred\r\n";
  for (int i = 0; i < 400; ++i) output += "\xc3\xa9";  // é
  tarvek::CommandResponse result{"c-9", true, output, ""};
  ASSERT_TRUE(d.post(kBase + tarvek::kCommandResponsePath, *tarvek::encodeCommandResponse(result)));

  // No heartbeat handed out c-9, so its agent prints as "?"; newlines and carriage returns appear
  // as backslash escapes and the escape byte as "?".
  const std::string start = "result ? c-9 ok: line one\\nline two ?[31mred\\r\\n\xc3\xa9";
  ASSERT_TRUE(d.waitFor(start)) << d.output();
  const std::string out = d.output();
  // From the start of this event up to the next newline: the single printed line for this result.
  const std::string line = out.substr(out.find(start), out.find('\n', out.find(start)) - out.find(start));
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_LT(line.size(), 250u) << line;
  // The body is 9+9+8+2 = 28 bytes of text plus 800, so the line must end with a whole é, then
  // "... (828 bytes)", never half a character.
  const std::string tail = "\xc3\xa9... (" + std::to_string(output.size()) + " bytes)";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << "cut between whole characters: " << line;
}

// The page must load nothing else: inline style and script allowed only by sha256 hash, requests
// only to this server, and no policy keyword containing "unsafe".
TEST(Devplane, ThePageIsOneSelfContainedDocument) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  auto res = d.get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // Inline style and script by their hashes, requests to this server only.
  const std::string policy = res->get_header_value("Content-Security-Policy");
  // rfind at position 0 checks that the policy starts with this prefix.
  EXPECT_EQ(policy.rfind("default-src 'none'; style-src 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("; script-src 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("; connect-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  for (const char* outside : {"http://", "https://", "src=", "href=", "<link", "@import", "url("})
    EXPECT_EQ(res->body.find(outside), std::string::npos) << "the page loads nothing from elsewhere: " << outside;
  EXPECT_EQ(res->body.find("innerHTML"), std::string::npos) << "agent texts are shown through textContent only";

  auto state = d.get("/dev/state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(nlohmann::json::parse(state->body)["now"].is_string()) << "ages are counted on the plane's clock";
}

TEST(Devplane, ThePersonsSideAnswersThisMachineOnly) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  const std::string self = "127.0.0.1:" + std::to_string(d.port());
  const std::string json = "application/json";
  struct Case {
    const char* method;
    std::string path;
    httplib::Headers headers;
    std::string contentType;
    int status;
  };
  // A page elsewhere reaches the loopback server through the browser: a
  // cross-site POST carries its Origin, and a name that resolves to
  // 127.0.0.1 carries that name as Host.
  const std::vector<Case> cases = {
      {"GET", "/", {{"Host", "rebound.example:" + std::to_string(d.port())}}, "", 403},
      {"GET", "/dev/state", {{"Host", "rebound.example"}}, "", 403},
      {"POST", "/dev/commands", {{"Host", "rebound.example:" + std::to_string(d.port())}}, json, 403},
      {"POST", "/dev/commands", {{"Origin", "http://evil.example"}}, json, 403},
      {"POST", "/dev/commands", {{"Origin", "null"}}, json, 403},
      {"POST", "/dev/commands", {{"Origin", "http://127.0.0.1:" + std::to_string(d.port() + 1)}}, json, 403},
      {"POST", "/dev/commands", {{"Origin", "https://" + self}}, json, 403},
      // What a cross-site form or a simple request can send without asking.
      {"POST", "/dev/commands", {}, "text/plain", 403},
      {"POST", "/dev/commands", {}, "application/x-www-form-urlencoded", 403},
      // This machine's own page and tools.
      {"GET", "/", {{"Host", "localhost:" + std::to_string(d.port())}}, "", 200},
      {"GET", "/dev/state", {{"Host", "LocalHost:" + std::to_string(d.port())}}, "", 200},
      {"POST", "/dev/commands", {{"Origin", "http://" + self}}, "application/json; charset=utf-8", 200},
      {"POST", "/dev/commands", {{"Origin", "http://localhost:" + std::to_string(d.port())}}, "Application/JSON", 200},
  };
  httplib::Client c("127.0.0.1", d.port());
  for (const auto& k : cases) {
    auto res = std::string(k.method) == "GET"
                   ? c.Get(k.path, k.headers)
                   : c.Post(k.path, k.headers, R"({"action":"remove_container","target":"db"})", k.contentType);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path << " "
                                     << (k.headers.empty() ? k.contentType : k.headers.begin()->second);
  }
  auto state = d.get("/dev/state");
  ASSERT_TRUE(state);
  // Every POST carried the same remove_container body; a queue of exactly two shows none of the
  // refused ones queued anything.
  EXPECT_EQ(nlohmann::json::parse(state->body)["queue"].size(), 2u) << "only the two local commands: " << state->body;
  EXPECT_TRUE(d.waitFor("refused POST /dev/commands from 127.0.0.1: request from the page of http://evil.example\n"))
      << d.output();
}

// Each command line must end the binary with exit status 2 and the usage line: no --port, a
// missing value, a non-number, a port above 65535, a negative one, trailing junk, --api-key
// without value, or an unknown flag.
TEST(Devplane, BadCommandLinesAreRefusedWithUsage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--port"}, {"--port", "http"}, {"--port", "70000"}, {"--port", "-1"}, {"--port", "80x"},
           {"--port", "0", "--api-key"}, {"--port", "0", "--verbose"}}) {
    args.insert(args.begin(), TARVEK_DEVPLANE_BINARY);
    tarvek::testing::ChildProcess devplane({.argv = args});
    ASSERT_TRUE(devplane.started()) << devplane.startError();
    ASSERT_TRUE(devplane.waitForExit(20s) || devplane.ended()) << "tarvek-devplane did not end";
    const std::string err = devplane.err();
    std::string shown;
    // The arguments without the binary path, for failure messages.
    for (size_t i = 1; i < args.size(); ++i) shown += args[i] + " ";
    EXPECT_TRUE(devplane.exited() && devplane.exitStatus() == 2) << shown;
    EXPECT_NE(err.find("usage: tarvek-devplane --port N"), std::string::npos) << shown << err;
  }
}

}  // namespace
