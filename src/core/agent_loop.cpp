#include "core/agent_loop.h"

#include <sched.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/log.h"
#include "core/version.h"
#include "host/metrics.h"
#include "update/version.h"

namespace tarvek {
namespace {

constexpr char kLogStarted[] = "[Agent] Tarvek Node Agent started. Hostname: %s. Outbound to: %s. Interval: 30s";
constexpr char kLogConnectionError[] = "[Heartbeat] Connection error: %v";
constexpr char kLogAnnounced[] = "[Update] Nova versao %s anunciada (sera aplicada na checagem diaria)";
constexpr char kStatusOnline[] = "ONLINE";

using Clock = std::chrono::steady_clock;

// A periodic timer on a fixed grid from its start: a tick that comes while one
// is pending is dropped, and later ticks stay on the grid.
class GridTimer {
 public:
  GridTimer(Clock::time_point start, Clock::duration period) : next_(start + period), period_(period) {}

  void poll(Clock::time_point now) {
    if (now < next_) return;
    pending_ = true;
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
  }
  bool pending() const { return pending_; }
  void take() { pending_ = false; }
  Clock::time_point next() const { return next_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
  bool pending_ = false;
};

class AgentLoop {
 public:
  explicit AgentLoop(const AgentLoopOptions& o)
      : o_(o),
        client_(o.client),
        settings_(ControlPlaneSettings::fromConfig(o.config)),
        geo_(o.geo),
        cpuCores_(processorCount()) {}

  void run() {
    const auto start = Clock::now();
    GridTimer metrics(start, o_.period);
    GridTimer heartbeat(start, o_.period);
    hostname_ = getHostName();
    logf(kLogStarted, {hostname_, settings_.primaryURL});

    std::mt19937 coin(std::random_device{}());
    while (!(o_.stopRequested && o_.stopRequested())) {
      auto now = Clock::now();
      metrics.poll(now);
      heartbeat.poll(now);
      if (!metrics.pending() && !heartbeat.pending()) {
        auto wake = std::min(metrics.next(), heartbeat.next());
        // Tests stop the loop between ticks: wake at least every 50 ms for them.
        if (o_.stopRequested) wake = std::min(wake, now + std::chrono::milliseconds(50));
        std::this_thread::sleep_until(wake);
        continue;
      }
      bool heartbeatTurn = heartbeat.pending() && (!metrics.pending() || (coin() & 1));
      if (heartbeatTurn) {
        heartbeat.take();
        heartbeatTurnRun();
      } else {
        metrics.take();
        metricsTurn();
      }
    }
  }

 private:
  std::optional<std::string> post(std::string_view path, const std::optional<std::string>& body, bool logFailure) {
    auto reply = requestWithFallback(client_, settings_, "POST", path, body);
    if (!reply.ok()) {
      if (logFailure) logf(kLogConnectionError, {reply.error()});
      return std::nullopt;
    }
    if (reply->status != 200 || reply->bodyError) return std::nullopt;
    return std::move(reply->body);
  }

  void heartbeatTurnRun() {
    VPSMetadata m;
    MemorySpecs memory = getMemorySpecs(o_.paths);
    DiskSpecs disk = getDiskSpecs(o_.paths);
    m.PublicIP = getPublicIP(o_.publicIP);
    m.OSName = getOSName(o_.paths);
    m.CPUCores = cpuCores_;
    m.CPUModel = getCPUModel(o_.paths);
    m.Region = geo_.getRegion(o_.config.region);
    const GeoInfo& geo = geo_.geoInfo();
    m.Timezone = getTimeZone(o_.paths, [this](const char* name) {
      return std::string(name) == "TZ" ? o_.config.tz : systemEnv(name);
    });
    m.Capabilities = getCapabilities(o_.capabilities);
    m.AgentID = m.Hostname = hostname_;
    m.TotalRAMGB = memory.TotalGB;
    m.TotalDiskGB = disk.TotalGB;
    m.Status = kStatusOnline;
    m.City = geo.City;
    m.State = geo.Region;
    m.Country = geo.Country;
    m.CountryCode = geo.CountryCode;
    m.Latitude = geo.Latitude;
    m.Longitude = geo.Longitude;
    m.Version = kAgentVersion;

    // A record that cannot be encoded is still announced, without a body.
    auto body = post(kHeartbeatPath, encodeVPSMetadata(m), /*logFailure=*/true);
    if (!body) return;
    auto reply = decodeHeartbeatResponse(*body);
    if (reply.error) return;
    const HeartbeatResponse& r = reply.value;
    if (r.UpdateAvailable && !r.LatestVersion.empty() && compareVersions(r.LatestVersion, kAgentVersion)) {
      logf(kLogAnnounced, {r.LatestVersion});
    }
    if (r.Action.empty()) return;
    CommandResult result = executeCommand(r.CommandID, r.Action, r.Target, r.Args, o_.commands);
    CommandResponse response{result.CommandID, result.Success, result.Output, result.Error};
    post(kCommandResponsePath, encodeCommandResponse(response), /*logFailure=*/false);
  }

  void metricsTurn() {
    DetailedMetrics snapshot = o_.collectMetrics ? o_.collectMetrics() : DetailedMetrics{};
    post(kMetricsPath, encodeDetailedMetrics(snapshot), /*logFailure=*/false);
  }

  const AgentLoopOptions& o_;
  HttpClient client_;
  ControlPlaneSettings settings_;
  GeoLocator geo_;
  int64_t cpuCores_;
  std::string hostname_;
};

}  // namespace

int64_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

void runAgentLoop(const AgentLoopOptions& options) { AgentLoop(options).run(); }

}  // namespace tarvek
