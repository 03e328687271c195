/*
 * Tests the host metrics. Pure parsers turn /proc texts into CPU usage, load averages, uptime,
 * network totals and a TCP socket count. collectDetailedMetrics is run end to end over fixture
 * trees, broken sources and the live machine. Separate tests cover the count of running Docker
 * containers over a Unix socket, the local-offset suffix of the timestamp, and the JSON body with
 * its optional caddy_routes. offline points the Docker socket at a missing path and the admin URL
 * at a refused port, so only files below the root are read; tests that need the Engine or a real
 * caddy override those two fields. A fuzz loop checks that the parsers stay finite and
 * non-negative on arbitrary bytes.
 */
#include "host/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "caddy_process.h"
#include "host_test_util.h"
#include "support/docker_engine_fixture.h"
#include "support/fake_http_server.h"
#include "support/fake_unix_server.h"

namespace tarvek {
namespace {

using testing::CaddyProcess;
using testing::FakeHttpServer;
using testing::FakeUnixServer;
using testing::hostFixture;
using testing::RawTcpServer;
using testing::TempTree;
using Routes = std::vector<CaddyRoute>;
using namespace std::chrono_literals;

// Used to build a network sum that overflows.
constexpr int64_t kMax = INT64_MAX;

// Options that reach no Docker Engine and no Caddy: only the host tree is read.
MetricsOptions offline(std::string root) {
  MetricsOptions o;
  o.paths.root = std::move(root);
  o.dockerSocket = "/nonexistent/tarvek-metrics-test/docker.sock";
  // static: one refused port serves every call.
  static const testing::RefusedPort noCaddy;
  o.caddyAdminURL = noCaddy.url();
  return o;
}

TEST(ParseCPUUsage, Cases) {
  struct Case {
    const char* name;
    std::string stat;
    double want;
  };
  // Usage is (total − idle) / total × 100, where total is the first eight counters and idle is
  // only the fourth. First case: 100+0+50+800+50 = 1000, busy 200, so 20. The aggregate line must
  // open the text. A word such as "800x" scans as 800 and ends the scan, so the 1000 after it is
  // never read.
  const Case cases[] = {
      {"200 busy of 1000", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\n", 20},
      {"guest and guest_nice are not added", "cpu  100 0 50 800 50 0 0 0 70 30\n", 20},
      {"eight counters", "cpu  300 0 100 600 0 0 0 0\ncpu0 300 0 100 600 0 0 0 0\n", 40},
      {"all zero", "cpu  0 0 0 0 0 0 0 0 0 0\n", 0},
      {"iowait is busy", "cpu  0 0 0 50 50 0 0 0 0 0\n", 50},
      {"irq, softirq and steal are busy", "cpu  0 0 0 70 0 10 10 10 0 0\n", 30},
      {"counters read before the line ends keep their values", "cpu  10 0 10\n", 100},
      {"a counter that does not scan ends the scan", "cpu  100 0 100 800x 1000 0 0 0 0 0\n", 20},
      {"tabs and carriage return are blanks", "cpu\t100\t0\t50\t800\t50\t0\t0\t0\t0\t0\r\n", 20},
      {"only per-processor lines", "cpu0 100 0 50 800 50 0 0 0 0 0\n", 0},
      {"aggregate line not at the start", "intr 1\ncpu  100 0 50 800 50 0 0 0 0 0\n", 0},
      {"blank line before it", "\ncpu  100 0 50 800\n", 0},
      {"counter beyond 64 bits", "cpu  99999999999999999999 0 0 0\n", 0},
      {"empty", "", 0},
      {"word only", "cpu", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseCPUUsage(c.stat), c.want) << c.name;
}

TEST(ParseCPUUsage, AbsurdCountersStayFinite) {
  // Totals that wrap the signed range must not be undefined behaviour (UBSan
  // watches) and must leave a number the body can carry.
  for (const char* stat : {"cpu  9223372036854775807 9223372036854775807 1 1 1 1 1 1",
                           "cpu  -9223372036854775808 -1 0 9223372036854775807 0 0 0 0",
                           "cpu  5 0 0 -10 0 0 0 0"}) {
    // Totals that wrap must still yield a finite number.
    EXPECT_TRUE(std::isfinite(parseCPUUsage(stat))) << stat;
  }
}

TEST(ParseLoadAvgAndUptime, Cases) {
  struct Case {
    const char* name;
    std::string text;
    LoadAverages load;
    double uptime;
  };
  // Up to three numbers are read from the first line, and the first word that fails stops the
  // scan. A NaN, an infinity or an out-of-range value at the start zeroes everything, as "nan inf
  // 1" shows. Uptime is the first number.
  const Case cases[] = {
      {"kernel layout", "0.52 1.25 2.00 3/412 98765\n", {0.52, 1.25, 2.00}, 0.52},
      {"a value that does not scan stops the scan", "1.5 x 3\n", {1.5, 0, 0}, 1.5},
      {"two numbers", "0.5 1", {0.5, 1, 0}, 0.5},
      {"line end stops the scan", "0.5\n1 2\n", {0.5, 0, 0}, 0.5},
      {"signs and exponents", "+0.5 -1 2e1", {0.5, -1, 20}, 0.5},
      {"leading blanks", "  7.25 1 1", {7.25, 1, 1}, 7.25},
      {"no NaN or infinity", "nan inf 1", {0, 0, 0}, 0},
      {"no value out of range", "1e999 1 1", {0, 0, 0}, 0},
      {"text", "abc", {0, 0, 0}, 0},
      {"empty", "", {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLoadAvg(c.text), c.load) << c.name;
    EXPECT_EQ(parseUptime(c.text), c.uptime) << c.name;
  }
}

TEST(ParseNetDev, SelectionAndColumns) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
  // Builds a device row whose first counter is the received bytes and whose ninth is the sent
  // bytes.
  auto line = [](const std::string& name, const std::string& rx, const std::string& tx) {
    return "  " + name + ": " + rx + "  1 0 0 0 0 0 0 " + tx + " 1 0 0 0 0 0 0\n";
  };
  struct Case {
    const char* name;
    std::string text;
    NetworkTotals want;
  };
  // A device is counted when its name contains eth0, enp or tun0, so veth0c1d2e3 counts while lo,
  // eth1 and ens3 do not. First case: rx 100+1000 = 1100, tx 10+2000 = 2010. A row with fewer than
  // ten words is skipped. INT64_MAX + 1 wraps to INT64_MIN.
  const Case cases[] = {
      {"eth0 and tun0 summed, lo and eth1 not", header + line("lo", "5", "5") + line("eth0", "100", "10") +
                                                    line("eth1", "7", "7") + line("tun0", "1000", "2000"),
       {1100, 2010}},
      {"ens3 alone gives nothing", header + line("lo", "5", "5") + line("ens3", "55555", "66666"), {0, 0}},
      {"enp anywhere, and veth0... contains eth0", line("enp0s3", "1", "2") + line("veth0c1d2e3", "10", "20"), {11, 22}},
      {"selected line with fewer than 10 words", "  eth0: 100 1 0 0 0 0 0 0\n" + line("tun0", "1", "1"), {1, 1}},
      {"a word that does not scan counts 0", "eth0: x 1 0 0 0 0 0 0 77 1\n", {0, 77}},
      {"a word scans its leading number", "eth0: 12kB 1 0 0 0 0 0 0 -3 1\n", {12, -3}},
      {"name glued to the counter shifts the columns", "eth0:123 456 0 0 0 0 0 0 0 789 1\n", {456, 789}},
      {"no final newline, carriage returns", "tun0: 4 0 0 0 0 0 0 0 5 0\r\neth0: 6 0 0 0 0 0 0 0 7 0", {10, 12}},
      {"counter beyond 64 bits counts 0", line("eth0", "99999999999999999999", "1"), {0, 1}},
      {"sums wrap as signed 64-bit counters", line("eth0", std::to_string(kMax), "0") + line("tun0", "1", "0"),
       {INT64_MIN, 0}},
      {"empty", "", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNetDev(c.text), c.want) << c.name;
}

TEST(CountTCPLines, Cases) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string sock = "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  };
  // The count is the newline-ended lines minus the header, so a last line without a newline is
  // lost.
  const Case cases[] = {
      {"empty", "", 0},
      {"header without newline", header.substr(0, header.size() - 1), 0},
      {"header only", header, 0},
      {"one socket", header + sock, 1},
      {"three sockets", header + sock + sock + sock, 3},
      {"no final newline loses the last line", header + sock + sock.substr(0, sock.size() - 1), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(countTCPLines(c.text), c.want) << c.name;
}

TEST(MetricsParsers, ArbitraryBytesNeverCrash) {
  std::mt19937 rng(20260516);
  // The alphabet mixes words and bytes the parsers look for with NUL and 0xFF.
  constexpr char kAlphabet[] = "cpu eth0 tun0 enp0123456789.+-eE \t\r\n:xinfna\0\xff";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 300, '\0');
    // Odd iterations use fully random bytes. Even ones draw from the alphabet.
    for (auto& c : s) c = (i % 2) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    // The "cpu  " prefix makes the counter path of the CPU parser run.
    if (i % 3 == 0) s = "cpu  " + s;
    EXPECT_TRUE(std::isfinite(parseCPUUsage(s))) << i;
    LoadAverages l = parseLoadAvg(s);
    EXPECT_TRUE(std::isfinite(l.Load1m) && std::isfinite(l.Load5m) && std::isfinite(l.Load15m)) << i;
    EXPECT_TRUE(std::isfinite(parseUptime(s))) << i;
    (void)parseNetDev(s);
    EXPECT_GE(countTCPLines(s), 0) << i;
  }
}

// The fixture trees end to end, figures checked against the fixture texts.
TEST(CollectDetailedMetrics, FixtureTrees) {
  struct Case {
    const char* tree;
    double cpu;
    LoadAverages load;
    double uptime;
    NetworkTotals net;
    int64_t tcp;
    int64_t processes;
    const char* kernel;
    int64_t memTotalKB, memAvailableKB, swapTotalKB, swapFreeKB;
  };
  const Case cases[] = {
      // 200 busy of 1000 with guest time that is not added; eth0 and tun0
      // summed while lo, eth1 and docker0 are not; three sockets; 1, 42 and
      // 1234 are processes, 9file, 7link and self are not.
      {"metrics-eth0-tun0", 20, {0.52, 1.25, 2.00}, 12345.67, {93827752 + 1000000000, 81988 + 2000000000}, 3, 3,
       "6.1.0-28-amd64", 8131868, 5236712, 2097148, 2031612},
      // Eight counters; ens3 only; header-only socket table; no swap lines; a
      // /proc/version of two words.
      {"metrics-ens3", 40, {0.00, 0.01, 0.05}, 42, {0, 0}, 0, 1, "unknown", 2048000, 1024000, 0, 0},
  };
  // kB are turned into GB by dividing by 1024².
  const double kbToGB = 1.0 / (1024.0 * 1024.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    DetailedMetrics m = collectDetailedMetrics(offline(hostFixture(c.tree)));
    EXPECT_DOUBLE_EQ(m.CPUUsage, c.cpu);
    EXPECT_EQ((LoadAverages{m.Load1m, m.Load5m, m.Load15m}), c.load);
    EXPECT_EQ(m.Uptime, c.uptime);
    EXPECT_EQ((NetworkTotals{m.NetworkRX, m.NetworkTX}), c.net);
    EXPECT_EQ(m.ActiveTCPConns, c.tcp);
    EXPECT_EQ(m.RunningProcesses, c.processes);
    EXPECT_EQ(m.KernelVersion, c.kernel);
    EXPECT_DOUBLE_EQ(m.RAMTotalGB, static_cast<double>(c.memTotalKB) * kbToGB);
    EXPECT_DOUBLE_EQ(m.RAMFreeGB, static_cast<double>(c.memAvailableKB) * kbToGB);
    // RAM usage is (total − available) / total × 100. For the first tree: 2895156 / 8131868 ≈
    // 35.6%.
    EXPECT_NEAR(m.RAMUsage, static_cast<double>(c.memTotalKB - c.memAvailableKB) / static_cast<double>(c.memTotalKB) * 100,
                1e-9);
    EXPECT_DOUBLE_EQ(m.SwapTotalGB, static_cast<double>(c.swapTotalKB) * kbToGB);
    EXPECT_DOUBLE_EQ(m.SwapFreeGB, static_cast<double>(c.swapFreeKB) * kbToGB);
    // The fixture's own file system stands in for "/".
    EXPECT_GT(m.DiskTotalGB, 0);
    EXPECT_NEAR(m.DiskUsage, m.DiskUsedGB / m.DiskTotalGB * 100, 1e-9);
    EXPECT_EQ(m.DockerActive, 0);
    EXPECT_FALSE(m.CaddyRoutes.has_value());
  }
}

TEST(CollectDetailedMetrics, MissingRootLeavesZeros) {
  DetailedMetrics m = collectDetailedMetrics(offline("/nonexistent/tarvek-metrics-root"));
  DetailedMetrics zero;
  // All fields are zero except these three: AgentID and Timestamp are copied over and
  // KernelVersion is "unknown". Comparing the encoded bodies checks every field at once.
  zero.AgentID = m.AgentID;
  zero.Timestamp = m.Timestamp;
  zero.KernelVersion = "unknown";
  EXPECT_EQ(encodeDetailedMetrics(m), encodeDetailedMetrics(zero));
  EXPECT_FALSE(m.Timestamp.empty());
}

// Files that are not what they should be: zeros, no hang on a FIFO or an
// endless device, and a socket table longer than any single read.
TEST(CollectDetailedMetrics, BadSourcesAndLongFiles) {
  const char* files[] = {"proc/stat", "proc/loadavg", "proc/uptime", "proc/net/dev", "proc/net/tcp"};
  auto expectZeros = [](const TempTree& tree, const char* what) {
    DetailedMetrics m = collectDetailedMetrics(offline(tree.root()));
    EXPECT_EQ(m.CPUUsage, 0) << what;
    EXPECT_EQ((LoadAverages{m.Load1m, m.Load5m, m.Load15m}), LoadAverages{}) << what;
    EXPECT_EQ(m.Uptime, 0) << what;
    EXPECT_EQ((NetworkTotals{m.NetworkRX, m.NetworkTX}), NetworkTotals{}) << what;
    EXPECT_EQ(m.ActiveTCPConns, 0) << what;
  };
  {
    TempTree tree;
    // A directory at each path must read as nothing.
    for (const char* f : files) tree.mkdir(f);
    expectZeros(tree, "directories");
    EXPECT_EQ(getRunningProcessesCount(HostPaths{tree.root()}), 0);
  }
  {
    TempTree tree;
    // /dev/zero never ends, so the reader must stop at a bound.
    for (const char* f : files) tree.link(f, "/dev/zero");
    expectZeros(tree, "endless device");
  }
  {
    TempTree tree;
    tree.mkdir("proc/net");
    // Opening a FIFO that has no writer blocks in a blocking open. The collector must come back
    // with zeros anyway.
    for (const char* f : files) ASSERT_EQ(::mkfifo(tree.path(f).c_str(), 0600), 0);
    expectZeros(tree, "FIFOs without a writer");
  }
  {
    TempTree tree;
    // A plain file at proc gives a count of 0.
    tree.write("proc", "a file where the directory should be");
    EXPECT_EQ(getRunningProcessesCount(HostPaths{tree.root()}), 0);
  }
  {
    // 5000 lines of 150 bytes: far more than one read of the reader.
    TempTree tree;
    // The header line, followed by 5000 socket lines. Only the lines after the header are counted.
    std::string table = "  sl  local_address" + std::string(130, ' ') + "\n";
    for (int i = 0; i < 5000; ++i) table += "   0: 0100007F:0CEA" + std::string(130, ' ') + "\n";
    tree.write("proc/net/tcp", table);
    EXPECT_EQ(getActiveTCPConnections(HostPaths{tree.root()}), 5000);
  }
}

// Restores TZ and the C library's idea of the local zone when it goes.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    // The old TZ is saved before it is overwritten, so the destructor can put it back.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // If TZ was unset before, it is unset again rather than left empty.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The local time at `t` for a zone `offsetSeconds` east of UTC, formatted by
// hand from UTC figures.
std::string expectedStamp(std::time_t t, long offsetSeconds, const std::string& suffix) {
  // Shifting the epoch time by the offset and formatting it as UTC gives the local wall clock
  // without the zone database.
  std::time_t shifted = t + offsetSeconds;
  std::tm u{};
  gmtime_r(&shifted, &u);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &u);
  return buf + suffix;
}

TEST(CollectDetailedMetrics, TimestampCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    long offset;
    const char* suffix;
  };
  // These are POSIX TZ strings, whose hours count west of UTC. "<-03>3" is three hours behind,
  // hence "-03:00". UTC gives the suffix "Z".
  const Case cases[] = {{"UTC0", 0, "Z"}, {"<-03>3", -3 * 3600, "-03:00"}, {"<+0530>-5:30", 5 * 3600 + 1800, "+05:30"}};
  for (const auto& c : cases) {
    ScopedTZ zone(c.tz);
    std::time_t before = std::time(nullptr);
    DetailedMetrics m = collectDetailedMetrics(offline(hostFixture("metrics-ens3")));
    std::time_t after = std::time(nullptr);
    bool matches = false;
    // Every second between the two readings is tried, since the clock may tick during collection.
    for (std::time_t t = before; t <= after; ++t) matches = matches || m.Timestamp == expectedStamp(t, c.offset, c.suffix);
    EXPECT_TRUE(matches) << c.tz << ": " << m.Timestamp << " vs " << expectedStamp(before, c.offset, c.suffix);
  }
}

TEST(DockerActiveContainers, EngineRepliesOfAnyKind) {
  struct Case {
    const char* name;
    std::string reply;
    int64_t want;
  };
  // The count is the number of array elements of any kind. An error status still counts if the
  // body is a list. Any body that is not exactly one complete JSON array gives 0, as do a body
  // shorter than its Content-Length and a closed connection.
  const Case cases[] = {
      {"three containers", FakeUnixServer::reply(200, R"([{"Id":"a"},{"Id":"b"},{"Id":"c","Names":["/x"]}])"), 3},
      {"values of any kind", FakeUnixServer::reply(200, R"([1,"x",null,[],{"a":[1,2]}])"), 5},
      {"empty list", FakeUnixServer::reply(200, " [] \n"), 0},
      {"Engine error object", FakeUnixServer::reply(500, R"({"message":"boom"})"), 0},
      {"error status with a list body still counts", FakeUnixServer::reply(404, "[{}]"), 1},
      {"null", FakeUnixServer::reply(200, "null"), 0},
      {"text after the list", FakeUnixServer::reply(200, "[{}] [{}]"), 0},
      {"truncated list", FakeUnixServer::reply(200, "[{},{"), 0},
      {"body cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{},{}]", 0},
      {"empty body", FakeUnixServer::reply(200, ""), 0},
      {"not HTTP", std::string("\x00\xff garbage\r\n\r\n[{}]", 18), 0},
      {"connection closed at once", "", 0},
  };
  for (const auto& c : cases) {
    FakeUnixServer engine({.response = c.reply});
    EXPECT_EQ(getDockerActiveContainersCount(engine.path()), c.want) << c.name;
  }

  // A second server, so the request itself can be inspected.
  FakeUnixServer engine({.response = FakeUnixServer::reply(200, "[{}]")});
  ASSERT_EQ(getDockerActiveContainersCount(engine.path()), 1);
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Running containers only: the listing without the all parameter, no body.
  EXPECT_EQ(requests[0].requestLine(), "GET /containers/json HTTP/1.1");
  EXPECT_TRUE(requests[0].headerValues("Content-Type").empty());
  EXPECT_TRUE(requests[0].body.empty());

  // A socket path that does not exist gives 0.
  EXPECT_EQ(getDockerActiveContainersCount("/nonexistent/tarvek-metrics-test/docker.sock"), 0);
}

using RealEngineMetrics = testing::RealDockerEngine;

TEST_F(RealEngineMetrics, CountsRunningContainersOnly) {
  // Two containers that sleep for 300 s are running. The one that was never started must not be
  // counted.
  for (int i = 0; i < 2; ++i) start(create(uniqueName("running"), {"sleep", "300"}));
  create(uniqueName("never-started"), {"true"});
  // Stops here if creating or starting a container failed.
  ASSERT_FALSE(HasFailure());

  // The Engine's own count of running containers, asked another way.
  auto engineRunning = [&]() -> std::optional<int64_t> {
    // The Engine is asked for running containers through the all flag and a status filter, a
    // different query from the one the collector sends.
    auto reply = dockerSocketHTTPStatus("GET", "/containers/json?all=true&filters=%7B%22status%22%3A%5B%22running%22%5D%7D",
                                        std::nullopt, socket_);
    if (!reply || reply->status != 200) return std::nullopt;
    auto list = nlohmann::json::parse(reply->body, nullptr, false);
    if (!list.is_array()) return std::nullopt;
    return static_cast<int64_t>(list.size());
  };
  // Other tests share the Engine and start and stop containers of their own:
  // a count is only compared when the Engine's own figure held around it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool compared = false;
  while (!compared && std::chrono::steady_clock::now() < deadline) {
    auto before = engineRunning();
    int64_t probe = getDockerActiveContainersCount(socket_);
    MetricsOptions options = offline(hostFixture("metrics-ens3"));
    options.dockerSocket = socket_;
    int64_t snapshot = collectDetailedMetrics(options).DockerActive;
    auto after = engineRunning();
    // A failed query, or a count that moved between the two readings, retries the loop until the
    // deadline.
    if (!before || before != after) continue;
    EXPECT_GE(*before, 2);
    EXPECT_EQ(probe, *before);
    EXPECT_EQ(snapshot, *before);
    compared = true;
  }
  EXPECT_TRUE(compared) << "the Engine's count never held still for 30 s";
}

// The key sequence of the body, and its "caddy_routes" if there is one.
std::pair<std::vector<std::string>, nlohmann::ordered_json> bodyShape(const DetailedMetrics& m) {
  auto body = encodeDetailedMetrics(m);
  EXPECT_TRUE(body.has_value());
  // ordered_json keeps the key order of the body. value_or lets the parse go ahead after a failed
  // encode, which the EXPECT above reports.
  auto doc = nlohmann::ordered_json::parse(body.value_or("{}"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return {keys, doc.contains("caddy_routes") ? doc["caddy_routes"] : nlohmann::ordered_json()};
}

// The body's keys in order. caddy_routes is appended only when routes are present.
const std::vector<std::string> kMetricsKeys = {
    "agent_id",      "cpu_usage",     "ram_usage",     "ram_total_gb",    "ram_free_gb",      "ram_used_gb",
    "swap_total_gb", "swap_free_gb",  "disk_usage",    "disk_total_gb",   "disk_free_gb",     "disk_used_gb",
    "load_1m",       "load_5m",       "load_15m",      "network_rx",      "network_tx",       "active_tcp_conns",
    "running_processes", "uptime",    "kernel_version", "docker_active",  "timestamp"};

TEST(CollectDetailedMetrics, RealCaddyRoutesInTheBody) {
  CaddyProcess caddy;
  ASSERT_TRUE(caddy.running()) << caddy.startError();
  // Caddy listens on a loopback port picked by the system, with automatic HTTPS turned off.
  const std::string listen = R"("listen":["127.0.0.1:0"],"automatic_https":{"disable":true})";
  // One route matches two hosts, with its upstream nested in a subroute handler. The result pairs
  // each host with the dial address, in host order.
  ASSERT_EQ(caddy.load(R"({"http":{"servers":{"srv0":{)" + listen + R"(,"routes":[
      {"match":[{"host":["shop.example","www.shop.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[
          {"handler":"reverse_proxy","upstreams":[{"dial":"odoo_shop:8069"}]}]}]}]}]}}}})"),
            200);
  MetricsOptions options = offline(hostFixture("metrics-eth0-tun0"));
  options.caddyAdminURL = caddy.adminURL();
  DetailedMetrics m = collectDetailedMetrics(options);
  EXPECT_EQ(m.CaddyRoutes, (Routes{{"shop.example", "odoo_shop:8069"}, {"www.shop.example", "odoo_shop:8069"}}));
  auto [keys, routes] = bodyShape(m);
  std::vector<std::string> want = kMetricsKeys;
  want.push_back("caddy_routes");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(routes.dump(), R"([{"domain":"shop.example","upstream":"odoo_shop:8069"},)"
                           R"({"domain":"www.shop.example","upstream":"odoo_shop:8069"}])");

  // Routes that name no host: an empty list, and no key in the body.
  ASSERT_EQ(caddy.load(R"({"http":{"servers":{"srv0":{)" + listen + R"(,"routes":[
      {"handle":[{"handler":"static_response","body":"fallback"}]}]}}}})"),
            200);
  // A route with no host gives an empty list that is still set, and the body leaves out
  // caddy_routes.
  m = collectDetailedMetrics(options);
  EXPECT_EQ(m.CaddyRoutes, Routes{});
  EXPECT_EQ(bodyShape(m).first, kMetricsKeys);
}

TEST(CollectDetailedMetrics, UnusableCaddyRepliesLeaveRoutesOut) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // An error status, a body that is not an array, a host of the wrong kind, or bytes that are not
  // JSON all leave the routes unset.
  const Case replies[] = {
      {"no server srv0", 404, R"({"error":"unknown object key"})"},
      {"server error with a list", 500, R"([{"match":[{"host":["x"]}]}])"},
      {"not JSON", 200, "<html>proxy error</html>"},
      {"object instead of routes", 200, R"({"routes":[]})"},
      {"host of the wrong kind", 200, R"([{"match":[{"host":[1]}]}])"},
      {"binary", 200, std::string("\x00\xff\xfe[", 4)},
  };
  MetricsOptions options = offline(hostFixture("metrics-ens3"));
  FakeHttpServer caddy;
  options.caddyAdminURL = caddy.url();
  for (const auto& c : replies) {
    caddy.reply(c.status, c.body);
    DetailedMetrics m = collectDetailedMetrics(options);
    EXPECT_FALSE(m.CaddyRoutes.has_value()) << c.name;
    EXPECT_EQ(bodyShape(m).first, kMetricsKeys) << c.name;
  }
  // Raw replies: text that is not HTTP, a body shorter than its Content-Length, and a connection
  // closed without a reply.
  for (const char* raw : {"garbage that is not HTTP\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n[{\"match\":", ""}) {
    RawTcpServer server({.response = raw});
    options.caddyAdminURL = server.url();
    EXPECT_FALSE(collectDetailedMetrics(options).CaddyRoutes.has_value()) << raw;
  }
}

// Figures of the machine running the test, against what the test finds out
// by other means just before and just after the snapshot.
TEST(CollectDetailedMetrics, ThisMachine) {
  // More sockets than fit in one page of the socket table, so a reader that
  // stops at its first short read comes up short.
  std::vector<int> listeners;
  for (int i = 0; i < 100; ++i) {
    // Each socket listens on a loopback port picked by the system.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    listeners.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
  }
  // Closer closes the sockets on every exit from the test, failed ASSERTs included.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{listeners};

  struct Own {
    int64_t tcp = 0;
    int64_t processes = 0;
    NetworkTotals net;
    double load1 = 0;
    double uptime = 0;
    double cpu = 0;
    double cpuTicks = 0;
  };
  // Measures the same figures independently of the collector.
  auto observe = [] {
    Own o;
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) ++o.tcp;
    o.tcp -= 1;  // the header
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only numeric names that are real directories count; symlinks are not followed.
      if (std::isdigit(static_cast<unsigned char>(name[0])) && e.symlink_status().type() == std::filesystem::file_type::directory) {
        ++o.processes;
      }
    }
    std::error_code ec;
    // The same name rule as the parser, read from the per-device statistics files.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("eth0") == std::string::npos && name.find("enp") == std::string::npos &&
          name.find("tun0") == std::string::npos) {
        continue;
      }
      int64_t rx = 0, tx = 0;
      std::ifstream(e.path() / "statistics/rx_bytes") >> rx;
      std::ifstream(e.path() / "statistics/tx_bytes") >> tx;
      o.net.RX += rx;
      o.net.TX += tx;
    }
    struct sysinfo si {};
    ::sysinfo(&si);
    // The kernel's load figures are fixed-point numbers with 16 fractional bits.
    o.load1 = static_cast<double>(si.loads[0]) / 65536.0;
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    o.uptime = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    std::ifstream stat("/proc/stat");
    std::string word;
    double c[10] = {};
    stat >> word;
    for (double& v : c) stat >> v;
    double total = c[0] + c[1] + c[2] + c[3] + c[4] + c[5] + c[6] + c[7];
    // c[3] is idle time, and the first eight counters are the total.
    o.cpu = total > 0 ? (total - c[3]) / total * 100 : 0;
    // The total number of ticks is kept to bound how far the CPU share may drift between the two
    // looks.
    o.cpuTicks = total;
    return o;
  };

  Own before = observe();
  // The root "/" makes the collector read the real /proc.
  DetailedMetrics m = collectDetailedMetrics(offline("/"));
  Own after = observe();

  // Other work on the machine opens sockets and starts processes meanwhile.
  auto expectBetween = [](auto value, auto a, auto b, auto slack, const char* what) {
    EXPECT_GE(value, std::min(a, b) - slack) << what;
    EXPECT_LE(value, std::max(a, b) + slack) << what;
  };
  EXPECT_GE(m.ActiveTCPConns, 100);
  expectBetween(m.ActiveTCPConns, before.tcp, after.tcp, int64_t{10}, "tcp sockets");
  expectBetween(m.RunningProcesses, before.processes, after.processes, int64_t{10}, "processes");
  // Counters only grow.
  expectBetween(m.NetworkRX, before.net.RX, after.net.RX, int64_t{0}, "received bytes");
  expectBetween(m.NetworkTX, before.net.TX, after.net.TX, int64_t{0}, "sent bytes");
  // /proc/loadavg rounds to hundredths, /proc/uptime cuts to hundredths.
  expectBetween(m.Load1m, before.load1, after.load1, 0.011, "load");
  expectBetween(m.Uptime, before.uptime, after.uptime, 0.011, "uptime");
  // The busy share is no counter: between the two looks it may move either
  // way, by at most the share of the ticks that passed meanwhile.
  expectBetween(m.CPUUsage, before.cpu, after.cpu, (after.cpuTicks - before.cpuTicks) / before.cpuTicks * 100 + 1e-9, "cpu");

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(m.AgentID, u.nodename);
  EXPECT_EQ(m.KernelVersion, u.release);
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  // totalram × mem_unit gives bytes. Dividing by 2³⁰ gives GB, and the result must match exactly.
  EXPECT_EQ(m.RAMTotalGB, static_cast<double>(si.totalram) * si.mem_unit / 1073741824.0);
  EXPECT_GT(m.RAMUsage, 0);
  EXPECT_LT(m.RAMUsage, 100);
  EXPECT_GT(m.DiskUsage, 0);
  EXPECT_LT(m.DiskUsage, 100);
}

}  // namespace
}  // namespace tarvek
