/*
 * Runs the agent's main loop on the calling thread, using two grid timers of the same period: one
 * for heartbeats and one for metrics. When neither timer is due, the loop sleeps until the nearer
 * deadline. When both are due, a random bit picks which one to serve, and the other stays pending
 * for the next pass. A heartbeat posts the inventory and may run a command from the reply; a
 * metrics turn posts a snapshot.
 */
#include "core/agent_loop.h"

#include <random>

#include "core/control_plane.h"
#include "core/log.h"
#include "core/version.h"

namespace tarvek {
namespace {

constexpr char kLogStarted[] = "[Agent] Tarvek Node Agent started. Hostname: %s. Outbound to: %s. Interval: 30s";
constexpr char kLogConnectionError[] = "[Heartbeat] Connection error: %v";
constexpr char kLogAnnounced[] = "[Update] Nova versao %s anunciada (sera aplicada na checagem diaria)";
constexpr char kStatusOnline[] = "ONLINE";

using Clock = std::chrono::steady_clock;  // the time points of AgentLoopClock

// A periodic timer on a fixed grid from its start: a tick that comes while one
// is pending is dropped, and later ticks stay on the grid.
class GridTimer {
 public:
  GridTimer(Clock::time_point start, Clock::duration period) : next_(start + period), period_(period) {}

  void poll(Clock::time_point now) {
    if (now < next_) return;
    pending_ = true;
    // Missed ticks collapse into one. With a 30 s period and next at 30 s, a poll at 95 s gives
    // missed = 2 and next = 120 s, with a single tick pending.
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
      : o_(o), client_(o.client), settings_(ControlPlaneSettings::fromConfig(o.config)) {}

  void run() {
    const auto start = o_.clock.now();
    GridTimer metrics(start, o_.period);
    GridTimer heartbeat(start, o_.period);
    logf(kLogStarted, {o_.hostname, settings_.primaryURL});

    std::mt19937 coin(std::random_device{}());
    while (!(o_.stopRequested && o_.stopRequested())) {
      auto now = o_.clock.now();
      metrics.poll(now);
      heartbeat.poll(now);
      if (!metrics.pending() && !heartbeat.pending()) {
        auto wake = std::min(metrics.next(), heartbeat.next());
        // A loop that can be stopped wakes at least every 50 ms to look.
        if (o_.stopRequested) wake = std::min(wake, now + std::chrono::milliseconds(50));
        o_.clock.sleepUntil(wake);
        continue;
      }
      // When both timers are due, the coin decides, so neither turn is always served first. The
      // other turn stays pending, and the next pass serves it without sleeping.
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
    // Any status but 200, or a body that could not be read whole, gives nothing, so the heartbeat
    // then neither logs an update nor runs a command.
    if (reply->status != 200 || reply->bodyError) return std::nullopt;
    return std::move(reply->body);
  }

  void heartbeatTurnRun() {
    const AgentLoopOperations& ops = o_.operations;
    VPSMetadata m = ops.gatherInventory ? ops.gatherInventory() : VPSMetadata{};
    m.Status = kStatusOnline;
    m.Version = kAgentVersion;

    // A record that cannot be encoded is still announced, without a body.
    auto body = post(kHeartbeatPath, encodeVPSMetadata(m), /*logFailure=*/true);
    if (!body) return;
    HeartbeatResponse r;
    if (!decodeHeartbeatResponse(*body, r)) return;
    // Only logged; no update is started from here.
    if (r.UpdateAvailable && !r.LatestVersion.empty() && ops.isNewerVersion && ops.isNewerVersion(r.LatestVersion)) {
      logf(kLogAnnounced, {r.LatestVersion});
    }
    if (r.Action.empty() || !ops.runCommand) return;
    CommandResponse response = ops.runCommand(r);
    // The result is posted once; a failed post is neither logged nor retried.
    post(kCommandResponsePath, encodeCommandResponse(response), /*logFailure=*/false);
  }

  void metricsTurn() {
    DetailedMetrics snapshot = o_.operations.collectMetrics ? o_.operations.collectMetrics() : DetailedMetrics{};
    post(kMetricsPath, encodeDetailedMetrics(snapshot), /*logFailure=*/false);
  }

  // A reference, so the options must outlive the loop; runAgentLoop keeps them alive by running
  // the loop inside the call.
  const AgentLoopOptions& o_;
  HttpClient client_;
  ControlPlaneSettings settings_;
};

}  // namespace

void runAgentLoop(const AgentLoopOptions& options) { AgentLoop(options).run(); }

}  // namespace tarvek
