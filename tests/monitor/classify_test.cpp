/*
 * Table-driven checks of the monitor's classification helpers, each fed a JSON container-listing
 * entry or a fake environment and compared against a fixed expectation. containerIsHealthy maps an
 * entry's State and Status to an empty string or a problem name, and containerName picks the name
 * the monitor reports. monitorIgnored combines an environment list with a container label.
 * readMonitorSettings parses the on switch and two whole-number settings, and durationText formats
 * a number of seconds. Each failure prints the entry's JSON dump so the failing case can be
 * identified.
 */
#include "monitor/classify.h"

#include <gtest/gtest.h>

#include <map>

#include "monitor/monitor.h"

namespace tarvek {
namespace {

using Json = nlohmann::json;

// Returns an empty string for any name missing from the map, so in these tests an unset variable
// and one set to an empty string read the same.
EnvReader envWith(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ContainerIsHealthy, StateAndStatus) {
  struct Case {
    Json entry;
    std::string want;
  };
  // Only the exact string "running" counts as running: "Running" is down. A running entry is a
  // problem only when a string Status contains "(unhealthy)", and a non-string Status reads as no
  // status. "restarting" gives restart_loop even when Status also says unhealthy. Paused is down
  // although its Status begins with "Up". An empty, null, non-string or missing State is down.
  const Case cases[] = {
      {{{"State", "running"}, {"Status", "Up 3 minutes (healthy)"}}, ""},
      {{{"State", "running"}, {"Status", "Up 10 seconds (health: starting)"}}, ""},
      {{{"State", "running"}, {"Status", "Up 2 days"}}, ""},
      {{{"State", "running"}}, ""},
      {{{"State", "running"}, {"Status", "Up 3 minutes (unhealthy)"}}, "unhealthy"},
      {{{"State", "running"}, {"Status", 7}}, ""},
      {{{"State", "Running"}, {"Status", "Up"}}, "down"},
      {{{"State", "restarting"}, {"Status", "Restarting (1) 2 seconds ago (unhealthy)"}}, "restart_loop"},
      {{{"State", "created"}}, "down"},
      {{{"State", "exited"}, {"Status", "Exited (0) 1 second ago"}}, "down"},
      {{{"State", "dead"}}, "down"},
      {{{"State", "paused"}, {"Status", "Up 1 hour (Paused)"}}, "down"},
      {{{"State", "removing"}}, "down"},
      {{{"State", ""}}, "down"},
      {{{"State", nullptr}}, "down"},
      {{{"State", Json::array({"running"})}}, "down"},
      {Json::object(), "down"},
  };
  for (const auto& c : cases) EXPECT_EQ(containerIsHealthy(c.entry), c.want) << c.entry.dump();
}

TEST(ContainerName, FirstNameOrShortId) {
  const std::string id64(64, 'a');
  struct Case {
    Json entry;
    std::string want;
  };
  // One leading slash is stripped from the first element of Names, so "//x" gives "/x", and "/"
  // gives "" with no fallback to Id. An empty or non-array Names falls back to the first 12
  // characters of a string Id, and a shorter Id is used whole. A non-string first name is rendered
  // as text, as these cases show, and a non-string Id with no name gives "".
  const Case cases[] = {
      {{{"Names", {"/web"}}, {"Id", id64}}, "web"},
      {{{"Names", {"/web", "/alias"}}}, "web"},
      {{{"Names", {"web"}}}, "web"},
      {{{"Names", {"//x"}}}, "/x"},
      {{{"Names", {"/"}}, {"Id", id64}}, ""},
      {{{"Names", Json::array()}, {"Id", id64}}, std::string(12, 'a')},
      {{{"Id", id64}}, std::string(12, 'a')},
      {{{"Id", "abc"}}, "abc"},
      {{{"Id", "123456789012"}}, "123456789012"},
      {Json::object(), ""},
      {{{"Names", "/web"}, {"Id", "abc"}}, "abc"},
      {{{"Names", {nullptr}}, {"Id", "abc"}}, "<nil>"},
      {{{"Names", {7.0}}}, "7"},
      {{{"Names", {true}}}, "true"},
      {{{"Names", Json::array({Json::array({"/a", 1.5})})}}, "[/a 1.5]"},
      {{{"Names", {{{"k", "/v"}}}}}, "map[k:/v]"},
      {{{"Id", 5}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(containerName(c.entry), c.want) << c.entry.dump();
}

TEST(MonitorIgnored, EnvironmentListAndLabel) {
  const Json plain = {{"Names", {"/web"}}};
  const Json labelled = {{"Labels", {{"tarvek.monitor", "false"}}}};
  struct Case {
    std::string ignore;
    Json entry;
    std::string name;
    bool want;
  };
  // The list is split on commas and each entry is trimmed, then compared exactly and
  // case-sensitively with the name, which is not trimmed itself. An empty list still holds one
  // empty entry, so only the empty name matches it, and "a,,b" matches it the same way. No prefix
  // matching applies: a 64-character entry does not match its own 12-character prefix. Only the
  // exact label string "false" opts a container out; "False", "no", boolean false, 0 and a
  // non-object Labels do not.
  const Case cases[] = {
      {" web , db ", plain, "web", true},
      {" web , db ", plain, "db", true},
      {"Web", plain, "web", false},
      {"web", plain, " web", false},
      {"", plain, "web", false},
      {"", plain, "", true},  // the one empty entry matches the empty name only
      {"a,,b", plain, "", true},
      {"a,b", plain, "", false},
      {std::string(64, 'f'), plain, std::string(12, 'f'), false},
      {std::string(12, 'f'), plain, std::string(12, 'f'), true},
      {"", labelled, "x", true},
      {"", {{"Labels", {{"tarvek.monitor", "False"}}}}, "x", false},
      {"", {{"Labels", {{"tarvek.monitor", "true"}}}}, "x", false},
      {"", {{"Labels", {{"tarvek.monitor", "no"}}}}, "x", false},
      {"", {{"Labels", {{"tarvek.monitor", false}}}}, "x", false},
      {"", {{"Labels", {{"tarvek.monitor", 0}}}}, "x", false},
      {"", {{"Labels", Json::array({"tarvek.monitor"})}}, "x", false},
      {"", {{"Labels", nullptr}}, "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitorIgnored(c.entry, c.name, envWith({{"AGENT_MONITOR_IGNORE", c.ignore}})), c.want)
        << "ignore=[" << c.ignore << "] name=[" << c.name << "] " << c.entry.dump();
  }
}

TEST(MonitorSettings, ExactlyOneAndPositiveWholeNumbers) {
  // Only the exact text "1" turns the monitor on: surrounding spaces, a leading zero or words such
  // as "true" leave it off.
  for (const char* off : {"", "true", "yes", "01", "1 ", " 1", "2"}) {
    EXPECT_FALSE(readMonitorSettings(envWith({{"AGENT_MONITOR", off}})).enabled) << off;
  }
  EXPECT_TRUE(readMonitorSettings(envWith({{"AGENT_MONITOR", "1"}})).enabled);
  struct Case {
    std::string text;
    int64_t interval;
    int64_t tries;
  };
  // Both settings are parsed the same way. Empty, zero, negative, suffixed, fractional or
  // space-led text falls back to the defaults of 30 and 3. A leading '+' is accepted. 4000000000
  // is kept as is, so values are not limited to 32 bits, and a value past the int64 range clamps
  // to INT64_MAX.
  const Case cases[] = {
      {"", 30, 3},       {"0", 30, 3},         {"-5", 30, 3},          {"10s", 30, 3}, {"1.5", 30, 3},
      {"abc", 30, 3},    {" 5", 30, 3},        {"90", 90, 90},         {"+7", 7, 7},   {"1", 1, 1},
      {"4000000000", 4000000000, 4000000000},  {"99999999999999999999", INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto s = readMonitorSettings(envWith({{"MONITOR_INTERVAL", c.text}, {"AGENT_MONITOR_MAX_TRIES", c.text}}));
    EXPECT_EQ(s.intervalSeconds, c.interval) << c.text;
    EXPECT_EQ(s.maxTries, c.tries) << c.text;
  }
}

// Once a larger unit appears, every smaller unit is printed even when it is zero, as 3600 gives
// "1h0m0s". Hours are never folded into days: 90061 = 25·3600 + 60 + 1 gives "25h1m1s".
TEST(DurationText, LargestUnitFirstThenEverySmallerOne) {
  EXPECT_EQ(durationText(30), "30s");
  EXPECT_EQ(durationText(1), "1s");
  EXPECT_EQ(durationText(60), "1m0s");
  EXPECT_EQ(durationText(90), "1m30s");
  EXPECT_EQ(durationText(3600), "1h0m0s");
  EXPECT_EQ(durationText(3661), "1h1m1s");
  EXPECT_EQ(durationText(90061), "25h1m1s");
}

}  // namespace
}  // namespace tarvek
