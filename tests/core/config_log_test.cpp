/*
 * Checks how settings are read from an injected environment reader, how positive integers are
 * parsed, how format verbs render, and how log lines are built and written. Each config test hands
 * loadConfig a map-backed reader. The log tests format a fixed time and send concurrent lines
 * through a pipe to see that each arrives whole.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "build_config.h"
#include "core/config.h"
#include "core/format.h"
#include "core/log.h"

namespace tarvek {
namespace {

// Names not in the map read as empty, which loadConfig treats the same as unset.
EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Config, DefaultsWhenNothingIsSet) {
  Config c = loadConfig(envOf({}));
  EXPECT_EQ(c.controlPlaneURL, build::kControlPlaneURL);
  EXPECT_TRUE(c.controlPlaneURL.starts_with("https://"));
  EXPECT_TRUE(c.controlPlaneURL.ends_with("/api/v1/admin/infra"));
  EXPECT_EQ(c.controlPlaneBackupURL, "");
  EXPECT_EQ(c.apiKey, "");
  EXPECT_EQ(c.region, "");
  EXPECT_EQ(c.caddyAdminURL, "http://localhost:2019");
  EXPECT_FALSE(c.monitorEnabled);
  EXPECT_EQ(c.monitorInterval, 30);
  EXPECT_EQ(c.monitorMaxTries, 3);
  EXPECT_TRUE(c.monitorIgnore.empty());
}

TEST(Config, EmptyMeansUnset) {
  Config c = loadConfig(envOf({{"CONTROL_PLANE_URL", ""}, {"CADDY_ADMIN_URL", ""}, {"MONITOR_INTERVAL", ""}}));
  EXPECT_EQ(c.controlPlaneURL, build::kControlPlaneURL);
  EXPECT_EQ(c.caddyAdminURL, "http://localhost:2019");
  EXPECT_EQ(c.monitorInterval, 30);
}

TEST(Config, ValuesAsSet) {
  Config c = loadConfig(envOf({{"CONTROL_PLANE_URL", "http://cp/"},
                               {"CONTROL_PLANE_URL_BACKUP", "http://b"},
                               {"AGENT_API_KEY", " key "},
                               {"AGENT_REGION", "Auto"},
                               {"AGENT_MONITOR", "1"},
                               {"AGENT_MONITOR_IGNORE", " a , b,,c ,"},
                               {"TZ", "America/Sao_Paulo"}}));
  EXPECT_EQ(c.controlPlaneURL, "http://cp/");
  EXPECT_EQ(c.controlPlaneBackupURL, "http://b");
  EXPECT_EQ(c.apiKey, " key ");  // never trimmed
  EXPECT_EQ(c.region, "Auto");
  EXPECT_TRUE(c.monitorEnabled);
  // The ignore list is split on commas, trimmed and stripped of empty items.
  EXPECT_EQ(c.monitorIgnore, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.tz, "America/Sao_Paulo");
}

TEST(Config, MonitorOnlyForExactlyOne) {
  // Anything other than exactly "1" leaves monitoring off, spaces and other truthy spellings
  // included.
  for (const char* v : {"true", "yes", "01", "1 ", " 1", "2", "0"}) {
    EXPECT_FALSE(loadConfig(envOf({{"AGENT_MONITOR", v}})).monitorEnabled) << v;
  }
}

TEST(Config, PositiveIntegers) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Only an optional + followed by digits parses, into a 64-bit value up to INT64_MAX. Zero, a
  // sign after +, fractions, spaces, empty text and overflow give the fallback.
  const Case cases[] = {{"45", 45}, {"+7", 7}, {"1", 1}, {"007", 7}, {"0", 30}, {"-5", 30}, {"+-5", 30},
                        {"1.5", 30}, {"ten", 30}, {" 5", 30}, {"5 ", 30}, {"+", 30}, {"", 30},
                        {"99999999999999999999", 30}, {"2147483647", 2147483647}, {"2147483648", 2147483648},
                        {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(parsePositiveInt(c.text, 30), c.want) << c.text;
    // The loader's fallback for max tries is 3, so cases expecting 30 from parsePositiveInt expect
    // 3 here.
    EXPECT_EQ(loadConfig(envOf({{"AGENT_MONITOR_MAX_TRIES", c.text}})).monitorMaxTries, c.want == 30 ? 3 : c.want)
        << c.text;
  }
}

TEST(Format, Verbs) {
  EXPECT_EQ(formatText("[Agent] Action: %s Target: %s", {"restart", "web"}), "[Agent] Action: restart Target: web");
  EXPECT_EQ(formatText("[PullImage] %s -> %d bytes", {"nginx", 1234}), "[PullImage] nginx -> 1234 bytes");
  // %v prints an error's message, or <nil> for a Result that holds no error.
  EXPECT_EQ(formatText("e=%v", {Error{"refused"}}), "e=refused");
  EXPECT_EQ(formatText("e=%v", {Result<void>{}}), "e=<nil>");
  EXPECT_EQ(formatText("e=%v", {Result<int>{Error{"no reply"}}}), "e=no reply");
  EXPECT_EQ(formatText("e=%v", {Result<int>{7}}), "e=<nil>");
  EXPECT_EQ(formatText("100%% %s", {"ok"}), "100% ok");
  // A verb without an argument is written as %!s(MISSING).
  EXPECT_EQ(formatText("%s and %s", {"one"}), "one and %!s(MISSING)");
  EXPECT_EQ(formatText("%d", {-9223372036854775807LL - 1}), "-9223372036854775808");
}

TEST(Log, LineForm) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so 11 is December.
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogLine(t, "[Agent] x"), "2026/12/05 07:08:09 [Agent] x\n");
  // A trailing newline is added only when missing.
  EXPECT_EQ(formatLogLine(t, "[Agent] x\n"), "2026/12/05 07:08:09 [Agent] x\n");
  EXPECT_EQ(formatLogLine(t, ""), "2026/12/05 07:08:09 \n");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int previous = setLogDescriptor(fds[1]);
  std::string collected;
  // Drains the pipe while the writers run, so a full pipe cannot block them.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Long lines (beyond the pipe's atomic size) so that short writes would show.
      std::string msg = "[Agent] " + std::string(9000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logMessage(msg);
    });
  }
  for (auto& w : writers) w.join();
  // The previous descriptor is restored before the write end closes, so no log line goes to a
  // closed descriptor; closing it gives the reader end of file.
  setLogDescriptor(previous);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  size_t lines = 0;
  size_t pos = 0;
  while (pos < collected.size()) {
    size_t nl = collected.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = collected.substr(pos, nl - pos);
    // 20 characters for the "YYYY/MM/DD hh:mm:ss " stamp, 8 for "[Agent] ", then 9000 letters.
    ASSERT_EQ(line.size(), 20u + 8u + 9000u);
    char c = line.back();
    // Past the 28-character head, every character must be the thread's letter.
    EXPECT_EQ(line.find_first_not_of(c, 28), std::string::npos) << "lines interleaved";
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarvek
