// The devplane's page in a real headless Chromium, with the real agent
// binary reporting to the devplane: the agent's row, a command queued
// through the form reaching the agent and its result coming back, and
// hostile texts shown as text. The agent's first heartbeat comes one
// production period (30 s) after it starts, hence the slow label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "support/agent_process.h"
#include "support/fake_http_server.h"
#include "tools/devplane_process.h"
#include "tools/headless_chromium.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::Devplane;
using testing::HeadlessChromium;

const std::string kBase = "/api/v1/admin/infra";

// A JavaScript string literal holding `text`.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(DevplanePage, ShowsTheAgentAndQueuesACommandThatReachesIt) {
  Devplane d;
  ASSERT_GT(d.port(), 0) << d.output();
  const std::string url = "http://127.0.0.1:" + std::to_string(d.port());
  testing::RefusedPort noCaddy;
  AgentProcess agent({}, {"CONTROL_PLANE_URL=" + url + kBase, "AGENT_REGION=page-test",
                          "CADDY_ADMIN_URL=" + noCaddy.url(), "TZ=UTC"});

  // What a real agent would never send: markup, quotes and a very long value
  // in every text the page shows, as a second agent.
  const std::string hostile = "<img src=x onerror=\"window.pwned=1\">'\"&amp;<script>window.pwned=2</script>";
  const std::string longText(100000, 'W');
  VPSMetadata m;
  m.AgentID = m.Hostname = hostile;
  m.PublicIP = hostile;
  m.OSName = longText;
  m.Version = "</td></tr><tr><td>injected";
  m.Region = hostile;
  m.Capabilities = {hostile, "<b>Docker</b>"};
  ASSERT_TRUE(d.post(kBase + kHeartbeatPath, *encodeVPSMetadata(m)));
  MonitorAlert alert{hostile, hostile, "<i>unhealthy</i>", hostile + longText, false, "2026-12-15T19:34:33Z"};
  ASSERT_TRUE(d.post(kBase + kMonitorAlertPath, *encodeMonitorAlert(alert)));
  // A metrics body of the wrong types where numbers belong.
  ASSERT_TRUE(d.post(kBase + kMetricsPath,
                     nlohmann::json{{"agent_id", hostile}, {"cpu_usage", hostile}, {"ram_usage", {{"a", "<b>"}}}}.dump()));

  HeadlessChromium browser;
  browser.navigate(url + "/");
  // The inline script runs (its hash is in the page's security policy) and
  // has polled the state once.
  ASSERT_TRUE(browser.waitUntil("document.getElementById('status').textContent.startsWith('updated')", 20s))
      << browser.evaluate("document.getElementById('status').textContent") << browser.log();
  ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#agents tr.agent').length === 1", 20s));

  // Queue through the form: a made-up action (the agent answers it with an
  // error result without touching Docker), a hostile target and arguments.
  const std::string action = "page_check_<b>bold</b>";
  const std::string target = "<img src=y onerror=\"window.pwned=3\">";
  browser.evaluate("document.getElementById('action').value = " + js(action) + ";"
                   "document.getElementById('target').value = " + js(target) + ";"
                   "document.getElementById('args').value = " + js(R"({"note": "<script>window.pwned=4</script>"})") + ";"
                   "document.getElementById('queue-button').click(); true");
  ASSERT_TRUE(browser.waitUntil("document.getElementById('form-result').textContent.startsWith('Queued ')", 20s))
      << browser.evaluate("document.getElementById('form-result').textContent");
  const std::string queuedText = browser.evaluate("document.getElementById('form-result').textContent");
  const std::string id = queuedText.substr(7, queuedText.find(' ', 7) - 7);
  ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#queue tr.queued').length === 1", 20s));
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelector('#queue tr.queued').cells).map(c => c.textContent)"),
            nlohmann::json({id, action, target, R"({"note":"<script>window.pwned=4</script>"})"}));

  // The agent's first heartbeat takes the command; its result comes back and
  // the page shows both in the agent's row.
  auto rowOf = [](const std::string& agentName) {
    return "Array.from(document.querySelectorAll('#agents tr.agent')).find(tr => tr.dataset.agent === " +
           js(agentName) + ")";
  };
  const std::string row = rowOf(hostName());
  ASSERT_TRUE(browser.waitUntil(row + "?.querySelector('td.result')?.textContent.includes(" + js(id) + ") ?? false",
                                90s))
      << d.output() << agent.err();
  EXPECT_NE(agent.err().find("[Agent] Action: " + action + " Target: " + target), std::string::npos) << agent.err();
  EXPECT_TRUE(browser.waitUntil("document.querySelectorAll('#queue tr.queued').length === 0", 20s));

  const auto cells = browser.evaluate("Array.from(" + row + ".cells).map(c => c.textContent)");
  ASSERT_EQ(cells.size(), 5u) << cells;
  EXPECT_EQ(cells[0], hostName());
  const std::string heartbeat = cells[1];
  for (const std::string& part : {"host " + hostName(), std::string("region page-test"), std::string("version 1.4.9"),
                                  std::string("received ")})
    EXPECT_NE(heartbeat.find(part), std::string::npos) << part << " in " << heartbeat;
  const std::string metrics = cells[2];
  for (const char* part : {"CPU ", " %", "RAM ", "disk ", "load ", "containers ", "received "})
    EXPECT_NE(metrics.find(part), std::string::npos) << part << " in " << metrics;
  const std::string result = cells[3];
  EXPECT_NE(result.find("failed"), std::string::npos) << result;
  EXPECT_NE(result.find(action), std::string::npos) << "the agent's error names the action, as text: " << result;

  // The hostile agent: every text arrived as text, nothing became markup.
  const std::string evil = rowOf(hostile);
  ASSERT_EQ(browser.evaluate(evil + " !== undefined"), true);
  const auto evilCells = browser.evaluate("Array.from(" + evil + ".cells).map(c => c.textContent)");
  ASSERT_EQ(evilCells.size(), 5u) << evilCells;
  EXPECT_EQ(evilCells[0], hostile);
  const std::string evilHeartbeat = evilCells[1];
  for (const std::string& part : {"host " + hostile, "address " + hostile, "caps " + hostile + ", <b>Docker</b>",
                                  std::string("version </td></tr><tr><td>injected"),
                                  std::string("WWW… (100000 characters)")})
    EXPECT_NE(evilHeartbeat.find(part), std::string::npos) << part << " in " << evilHeartbeat.substr(0, 600);
  EXPECT_NE(evilCells[2].get<std::string>().find("CPU " + hostile), std::string::npos) << evilCells[2];
  EXPECT_NE(evilCells[2].get<std::string>().find(R"(RAM {"a":"<b>"})"), std::string::npos) << evilCells[2];
  EXPECT_NE(evilCells[4].get<std::string>().find("container " + hostile), std::string::npos) << evilCells[4];
  EXPECT_NE(evilCells[4].get<std::string>().find("<i>unhealthy</i>"), std::string::npos) << evilCells[4];

  EXPECT_EQ(browser.evaluate("document.querySelectorAll('img, b, i').length"), 0)
      << "an element was made from an agent's text";
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('script').length"), 1);
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#agents tbody tr').length"), 2);
  EXPECT_EQ(browser.evaluate("typeof window.pwned"), "undefined");
  // Long values wrap or scroll inside their cell; the page never grows wider
  // than the window.
  EXPECT_EQ(browser.evaluate("document.documentElement.scrollWidth <= window.innerWidth"), true)
      << browser.evaluate("[document.documentElement.scrollWidth, window.innerWidth]");

  // A command the devplane refuses shows its reason and queues nothing.
  browser.evaluate("document.getElementById('action').value = 'restart';"
                   "document.getElementById('args').value = '[1, 2]';"
                   "document.getElementById('queue-button').click(); true");
  EXPECT_TRUE(browser.waitUntil(
      "document.getElementById('form-result').textContent.startsWith('Arguments must be a JSON object')", 10s))
      << browser.evaluate("document.getElementById('form-result').textContent");
  auto state = d.get("/dev/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body)["queue"], nlohmann::json::array());
}

}  // namespace
}  // namespace tarvek
