#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/control_plane.h"
#include "core/http.h"
#include "docker/container_list.h"
#include "docker/socket_client.h"

namespace tarvek {

// Consecutive healthy passes after which a container counts as stable.
inline constexpr int64_t kStableStreak = 3;
// Names that were never armed and are no longer listed keep their counts,
// so a container that comes back under its name resumes them; at most this
// many such names are kept, the ones unlisted longest dropped first.
inline constexpr size_t kMaxUnlistedNames = 1024;
inline constexpr std::chrono::seconds kMonitorAlertTimeout{10};
// Alert replies are closed unread; a longer body is not read past this.
inline constexpr size_t kMonitorAlertReplyLimit = 64 * 1024;

// The monitor's settings, read once when its task starts.
struct MonitorSettings {
  bool enabled = false;                             // AGENT_MONITOR is exactly "1"
  int64_t intervalSeconds = kDefaultMonitorInterval;  // MONITOR_INTERVAL, at least 1, no upper bound
  int64_t maxTries = kDefaultMonitorMaxTries;         // AGENT_MONITOR_MAX_TRIES, at least 1, no upper bound
};
MonitorSettings readMonitorSettings(const EnvReader& env = systemEnv);

// Seconds as hours, minutes and seconds from the largest non-zero unit on:
// "30s", "1m30s", "1h0m0s".
std::string durationText(int64_t seconds);

// The monitor's four per-container tables, keyed by container name, and the
// one lock that guards every access to them. No method calls out while
// holding the lock.
class MonitorTables {
 public:
  // Adds a healthy pass to the name's streak, or sets it to 0 for a failing
  // one; true when the streak, this pass included, is at least kStableStreak.
  bool stableRecovery(const std::string& name, bool healthy);

  // A stable pass: armed, attempts back to 0, alerted cleared. Whether an
  // escalation had been accepted for the incident that ends here.
  bool markStable(const std::string& name);

  struct Failure {
    bool armed = false;
    int64_t attempts = 0;  // this pass included
    bool alerted = false;
  };
  // A failing pass: attempts + 1.
  Failure recordFailure(const std::string& name);

  void markAlerted(const std::string& name);

  // After a successful listing: forgets every armed name that the pass did not
  // handle, and keeps at most kMaxUnlistedNames never-armed names that it did
  // not handle.
  void prune(const std::unordered_set<std::string>& seen);

  // What the tables hold for a name (a name with no entry reads as false or 0).
  struct Entry {
    bool armed = false;
    int64_t attempts = 0;
    bool alerted = false;
    int64_t streak = 0;
    bool operator==(const Entry&) const = default;
  };
  Entry entry(const std::string& name) const;
  // Names with an entry in any table.
  size_t trackedNames() const;

 private:
  void forget(const std::string& name);

  mutable std::mutex monitorMutex;
  std::unordered_map<std::string, bool> monitorArmed;
  std::unordered_map<std::string, int64_t> monitorAttempts;
  std::unordered_map<std::string, bool> monitorAlerted;
  std::unordered_map<std::string, int64_t> monitorHealthyStreak;
  // The pass that last handled each name with an entry, for the bound.
  std::unordered_map<std::string, uint64_t> lastHandled_;
  uint64_t passes_ = 0;
};

// The tables of the process, created before main runs.
MonitorTables& processMonitorTables();

// Everything the monitor reaches, with the production values.
struct MonitorOptions {
  EnvReader env = systemEnv;
  std::string dockerSocket = dockerSocketPath;
  // When set, the pause between passes instead of MONITOR_INTERVAL's whole
  // seconds (the start line still shows the setting).
  std::optional<std::chrono::milliseconds> interval;
  // The container listing; unset: listDockerContainers on dockerSocket.
  std::function<std::optional<ContainerList>()> listContainers;
  // The node's host name as the system reports it ("" when it cannot be read).
  std::function<std::string()> hostname;
  // The alert time: local time in RFC 3339 form to the second.
  std::function<std::string()> timestamp;
  // Each alert gets a client of its own built from these.
  HttpClientOptions alertClient = [] {
    HttpClientOptions c;
    c.timeout = kMonitorAlertTimeout;
    c.maxBodyBytes = kMonitorAlertReplyLimit;
    return c;
  }();
  // Asked after each pass; the production monitor never stops.
  std::function<bool()> stopRequested;
};

// Sends one alert to POST "/agent/monitor-alert" on a new 10-second client
// and logs how it went; true when the control plane accepted it (2xx).
bool sendMonitorAlert(const std::string& container, const std::string& incidentType, const std::string& message,
                      bool recovered, const ControlPlaneSettings& plane, const MonitorOptions& options);

// One pass over the listed containers: classify, restart on attempt 1,
// escalate from the maximum on until accepted, report a recovery once; then
// forget what is no longer listed. A failed listing changes nothing.
void monitorPass(MonitorTables& tables, const MonitorSettings& settings, const ControlPlaneSettings& plane,
                 const MonitorOptions& options);

// The monitor task: ends at once unless AGENT_MONITOR is "1"; otherwise logs
// its start line and runs a pass every interval, for ever.
void containerMonitorLoop(const MonitorOptions& options = {}, MonitorTables& tables = processMonitorTables());

}  // namespace tarvek
