/*
 * Tests the daily update task. nextDailyCheck picks the next 03:00 São Paulo time from an injected
 * clock. timeInSaoPaulo resolves the zone through an injected lookup and falls back to a fixed
 * UTC-03:00. dailyUpdateLoop polls a fake control plane, logs each step and hands newer versions
 * to the installer. The DailyUpdate fixture puts every installer path in a temporary directory,
 * swaps systemd-run for a script that records its arguments, and bounds the loop through
 * stopRequested so each test runs a known number of rounds. FakeClock makes sleeping
 * instantaneous, and the recorded wake-ups show when the loop would have waited.
 */
#include "update/daily.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "support/encodings.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "update/https_server.h"

namespace tarvek {
namespace {

using testing::sha256Hex;

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::FakeHttpServer;
using testing::HttpsServer;
using testing::LogCapture;

// A UTC instant written as text, e.g. "2026-03-15 05:59:59.5".
SysNanos utc(const std::string& text) {
  std::istringstream in(text);
  // Nanosecond precision lets a case such as 05:59:59.999999999 sit one nanosecond before the
  // 06:00 UTC boundary.
  date::sys_time<nanoseconds> t;
  in >> date::parse("%Y-%m-%d %H:%M:%S", t);
  // A text that fails to parse is reported as a test failure, but t is still returned so the case
  // keeps running.
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

// A lookup that never finds a zone forces the fixed-offset fallback, which reports its zone name
// as BRT.
std::optional<TimeZone> noZones(const std::string&) { return std::nullopt; }

// The daily task's clock: sleeping moves it to the wake-up time at once.
struct FakeClock {
  // The instant the task reads through o.now, which narrows it to system_clock precision with
  // time_point_cast.
  SysNanos now;
  // Each wake-up time the loop asked for, in call order; tests compare it to the expected 03:00
  // local instants in UTC.
  std::vector<SysNanos> sleptUntil;

  // The installed lambdas capture this, so the FakeClock must outlive the options; the fixture
  // keeps both as members.
  void install(DailyUpdateOptions& o) {
    o.now = [this] { return time_point_cast<system_clock::duration>(now); };
    // Records the target and jumps now to it. The next nextDailyCheck therefore starts exactly at
    // 06:00 UTC, where today's 03:00 is no longer ahead, and it schedules the following day.
    o.sleepUntil = [this](system_clock::time_point t) {
      sleptUntil.push_back(t);
      now = t;
    };
  }
};

TEST(NextDailyCheck, ThreeOClockTodayOrTwentyFourHoursLater) {
  struct Case {
    std::string now;     // UTC
    bool zoneMissing;
    std::string want;    // UTC
    std::string logged;  // in the zone in use
  };
  // Worked case: 05:59:59 UTC is 02:59:59 in São Paulo, so today's 03:00 (06:00 UTC) is still
  // ahead; at exactly 06:00:00 it is not, and the answer moves 24 hours. In 2019, 06:00 UTC on the
  // 16th is 04:00 local at UTC-02:00. Today's 05:00 UTC plus 24 hours is 05:00 UTC on the 17th,
  // which reads 02:00 after summer time ended.
  const Case cases[] = {
      // São Paulo is UTC-03:00 today.
      {"2026-03-15 05:59:59", false, "2026-03-15 06:00:00", "2026-03-15 03:00:00"},
      {"2026-03-15 05:59:59.999999999", false, "2026-03-15 06:00:00", "2026-03-15 03:00:00"},
      {"2026-03-15 06:00:00", false, "2026-03-16 06:00:00", "2026-03-16 03:00:00"},
      {"2026-03-15 06:00:00.000000001", false, "2026-03-16 06:00:00", "2026-03-16 03:00:00"},
      {"2026-03-16 02:59:59", false, "2026-03-16 06:00:00", "2026-03-16 03:00:00"},  // 23:59:59 the day before
      {"2026-03-15 03:00:00", false, "2026-03-15 06:00:00", "2026-03-15 03:00:00"},  // local midnight
      // Summer time of 2019 (UTC-02:00): the zone's own offset counts...
      {"2019-01-10 04:00:00", false, "2019-01-10 05:00:00", "2019-01-10 03:00:00"},
      // ...and the step is 24 hours, not the next 03:00, across its end.
      {"2019-02-16 06:00:00", false, "2019-02-17 05:00:00", "2019-02-17 02:00:00"},
      // Without the zone: a fixed UTC-03:00.
      {"2019-01-10 04:00:00", true, "2019-01-10 06:00:00", "2019-01-10 03:00:00"},
      {"2026-03-15 05:59:59", true, "2026-03-15 06:00:00", "2026-03-15 03:00:00"},
      {"2026-03-15 06:00:00", true, "2026-03-16 06:00:00", "2026-03-16 03:00:00"},
  };
  for (const auto& c : cases) {
    DailyUpdateOptions o;
    FakeClock clock{utc(c.now), {}};
    clock.install(o);
    // Without this override the default lookup must find America/Sao_Paulo, since that zone name
    // is checked below.
    if (c.zoneMissing) o.locateZone = noZones;
    SaoPauloTime next = nextDailyCheck(o);
    EXPECT_EQ(next.instant, utc(c.want)) << c.now;
    EXPECT_EQ(next.text(), c.logged) << c.now;
    EXPECT_EQ(next.zoneName(), c.zoneMissing ? "BRT" : "America/Sao_Paulo");
  }
}

TEST(TimeInSaoPaulo, LooksTheZoneUpOnEveryCall) {
  DailyUpdateOptions o;
  FakeClock clock{utc("2026-03-15 12:00:00"), {}};
  clock.install(o);
  int lookups = 0;
  bool available = false;
  // Fails until available is set, so a second call finding the zone shows that no result is cached
  // between calls.
  o.locateZone = [&](const std::string& name) {
    ++lookups;
    EXPECT_EQ(name, "America/Sao_Paulo");
    return available ? systemZoneLookup(name) : std::nullopt;
  };
  EXPECT_EQ(timeInSaoPaulo(o).zoneName(), "BRT");
  available = true;
  SaoPauloTime t = timeInSaoPaulo(o);
  EXPECT_EQ(t.zoneName(), "America/Sao_Paulo");
  // 12:00 UTC minus the three hours of UTC-03:00.
  EXPECT_EQ(t.text(), "2026-03-15 09:00:00");
  // One lookup per call to timeInSaoPaulo.
  EXPECT_EQ(lookups, 2);
  EXPECT_FALSE(systemZoneLookup("America/No_Such_Place"));
}

class DailyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarvek-daily-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    // The fake systemd-run writes each argument on its own line to dir/args, so tests can read
    // what the installer scheduled.
    std::ofstream(dir / "systemd-run") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\n";
    // owner_all includes execute, which the installer needs to run the script.
    fs::permissions(dir / "systemd-run", fs::perms::owner_all);
    // The /api prefix is kept, and requests arrive at /api/agent/latest.
    o.controlPlane.primaryURL = plane.url() + "/api";
    o.controlPlane.apiKey = "k";
    o.installer.downloadFile = (dir / "tarvek-agent.new").string();
    o.installer.scriptFile = (dir / "agent-update.sh").string();
    // This path does not exist, so the installer cannot name the running executable and installs
    // to fallbackTarget.
    o.installer.selfExeLink = (dir / "no-link").string();
    o.installer.fallbackTarget = (dir / "tarvek-agent").string();
    o.installer.systemdRun = (dir / "systemd-run").string();
    o.installer.caFile = HttpsServer::caFile();
    o.installer.defaultDownloadURL = https.url("/soft/tarvek-agent");
    // Records the status instead of ending the test process.
    o.installer.exitProcess = [this](int status) { exitStatus = status; };
    clock.install(o);
    // Each call counts a round, and the loop runs while the count stays within maxRounds. With the
    // default 2, the third call stops it after two checks.
    o.stopRequested = [this] { return ++rounds > maxRounds; };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Blocks until the loop returns, through stopRequested or on its own after a failed
  // installation.
  void run() {
    HttpClientOptions shared;
    shared.timeout = seconds(10);
    HttpClient client(shared);
    dailyUpdateLoop(client, o);
  }

  fs::path dir;
  FakeHttpServer plane;
  HttpsServer https;
  DailyUpdateOptions o;
  // One second before 03:00 São Paulo time, so the first sleep is to 06:00 UTC on the same day.
  FakeClock clock{utc("2026-03-15 05:59:59"), {}};
  int rounds = 0;
  int maxRounds = 2;
  std::optional<int> exitStatus;
};

TEST_F(DailyUpdate, NothingNewerChecksAgainTheNextDay) {
  LogCapture log;
  // Every request gets this reply, so both rounds see the same version.
  plane.reply(200, R"({"latest_version":"1.4.9","download_url":"https://x/y"})");
  run();
  EXPECT_EQ(log.messages(),
            "[Update] Proxima checagem diaria de versao: 2026-03-15 03:00:00 (America/Sao_Paulo)\n"
            "[Update] Ja estou na versao mais recente (1.4.9)\n"
            "[Update] Proxima checagem diaria de versao: 2026-03-16 03:00:00 (America/Sao_Paulo)\n"
            "[Update] Ja estou na versao mais recente (1.4.9)\n");
  // The second wake-up is 24 hours after the first because the loop woke exactly at 06:00.
  EXPECT_EQ(clock.sleptUntil, (std::vector<SysNanos>{utc("2026-03-15 06:00:00"), utc("2026-03-16 06:00:00")}));
  ASSERT_EQ(plane.requestCount(), 2u);
  const auto r = plane.requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/agent/latest");
  EXPECT_EQ(r.header("Authorization"), "Bearer k");
  // A bodiless GET carries no Content-Type.
  EXPECT_FALSE(r.hasHeader("Content-Type"));
}

TEST_F(DailyUpdate, ErrorRepliesAndAnUnreachablePlaneDoNotEndTheTask) {
  LogCapture log;
  plane.reply(500, R"({"error":"internal","latest_version":0})");
  maxRounds = 1;
  run();
  testing::RefusedPort refused;
  o.controlPlane.primaryURL = refused.url();
  // Resetting rounds gives the second run its one round; the clock is not reset, so its schedule
  // is the 16th.
  rounds = 0;
  run();
  const std::string text = log.messages();
  EXPECT_EQ(text.find("[Update] Proxima checagem diaria de versao: 2026-03-15 03:00:00 (America/Sao_Paulo)\n"
                      "[Update] Ja estou na versao mais recente (1.4.9)\n"
                      "[Update] Proxima checagem diaria de versao: 2026-03-16 03:00:00 (America/Sao_Paulo)\n"
                      "[Update] Falha na checagem diaria: "),
            0u)
      << text;
  EXPECT_EQ(log.count("Proxima checagem"), 2u);
}

TEST_F(DailyUpdate, FailedInstallationEndsTheTaskForGood) {
  LogCapture log;
  https.serve("/gone", 404, "no");
  plane.reply(200, R"({"latest_version":"9.9.9","download_url":")" + https.url("/gone") + R"("})");
  // A high limit, so only the failed installation can end the loop early.
  maxRounds = 100;
  run();  // returns by itself
  // stopRequested was consulted just once: the failed download ended the loop without starting
  // another round.
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(log.messages(), "[Update] Proxima checagem diaria de versao: 2026-03-15 03:00:00 (America/Sao_Paulo)\n"
                            "[Update] Nova versao 9.9.9 encontrada na checagem diaria. Aplicando...\n"
                            "[Update] Nova versão disponível. Baixando de " + https.url("/gone") + "\n"
                            "[Update] Erro no auto-update diario: HTTP 404 ao baixar\n");
}

TEST_F(DailyUpdate, NewerVersionWithAChecksumIsInstalled) {
  LogCapture log;
  std::ifstream in("/bin/true", std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), {});
  // One byte past the minimum size, with the rest zero padding after the real executable.
  elf.resize(kMinimumDownloadBytes + 1, '\0');
  // Plain http is allowed because the reply pins the download's digest.
  FakeHttpServer downloads;
  downloads.setHandler([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(elf, "application/octet-stream");
  });
  // The leading v in v1.5.0 still compares as newer.
  plane.reply(200, R"({"latest_version":"v1.5.0","download_url":")" + downloads.url() + R"(/a","sha256":")" +
                       sha256Hex(elf) + R"("})");
  run();
  // A zero exit request means the update was scheduled; the log is printed if it was not.
  EXPECT_EQ(exitStatus, 0) << log.text();
  EXPECT_EQ(downloads.requestCount(), 1u);
  std::ifstream args(dir / "args");
  std::string first;
  std::getline(args, first);
  EXPECT_EQ(first, "--unit=tarvek-agent-update");
  EXPECT_NE(log.text().find("[Update] Reiniciando para nova versão em " + o.installer.fallbackTarget + "...\n"),
            std::string::npos)
      << log.text();
}

TEST_F(DailyUpdate, MalformedChecksumIsRefusedBeforeAnyDownload) {
  LogCapture log;
  FakeHttpServer downloads;
  // "xyz" is not a hex digest of the right length.
  plane.reply(200, R"({"latest_version":"2.0.0","download_url":")" + downloads.url() + R"(/a","sha256":"xyz"})");
  run();
  EXPECT_EQ(downloads.requestCount(), 0u);
  EXPECT_NE(log.text().find("[Update] Erro no auto-update diario: falha ao baixar: sha256 inválido\n"),
            std::string::npos)
      << log.text();
  // A single schedule shows the refused digest ended the loop, as a failed installation does.
  EXPECT_EQ(log.count("Proxima checagem"), 1u);
}

}  // namespace
}  // namespace tarvek
