/*
 * Runs the container monitor: each pass lists containers, classifies each one and updates its
 * per-name state in MonitorTables, restarting it on the first failing pass of an incident and
 * posting escalation and recovery alerts to the control plane. A name is armed only by
 * kStableStreak healthy passes in a row, and only armed names are restarted or escalated. After
 * each successful listing, prune drops the state of names that left the list.
 */
#include "monitor/monitor.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/messages.h"
#include "docker/path_encoding.h"
#include "monitor/classify.h"

namespace tarvek {
namespace {

constexpr char kLogStart[] = "[Monitor] Container monitor ativo (intervalo %s, max %d tentativas)";
constexpr char kLogListFailed[] = "[Monitor] Falha ao listar containers (docker socket acessivel?)";
constexpr char kLogRecovered[] = "[Monitor] %s recuperou sozinho";
constexpr char kLogProblem[] = "[Monitor] problema em %s: %s (tentativa %d)";
constexpr char kLogRestart[] = "[Monitor] restart disparado em %s";
constexpr char kLogAlertFailed[] = "[Monitor] Falha ao escalar %s: %v";
constexpr char kLogAlertSent[] = "[Monitor] Escalada enviada para %s: %s";
constexpr char kLogAlertRefused[] = "[Monitor] Escalada recusada para %s: HTTP %d";
constexpr char kMsgEscalation[] = "nao voltou apos %d tentativas";
constexpr char kMsgRecovered[] = "recuperado automaticamente";

MonitorTables gMonitorTables;

// A decimal whole number (optional sign) of at least 1, or the fallback.
int64_t positiveSetting(const std::string& text, int64_t fallback) {
  // Unparsable text or a value below 1 gives the fallback: "0", "-5" and "abc" all yield it, while
  // "30" yields 30.
  auto value = parseSaturatingInt64(text);
  return value && *value >= 1 ? *value : fallback;
}

template <class Map>
typename Map::mapped_type valueOr(const Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

MonitorSettings readMonitorSettings(const EnvReader& env) {
  MonitorSettings s;
  s.enabled = env("AGENT_MONITOR") == "1";
  s.intervalSeconds = positiveSetting(env("MONITOR_INTERVAL"), kDefaultMonitorInterval);
  s.maxTries = positiveSetting(env("AGENT_MONITOR_MAX_TRIES"), kDefaultMonitorMaxTries);
  return s;
}

std::string durationText(int64_t seconds) {
  // Each unit comes from the whole count: 3725 gives h=1, m=62%60=2, s=5, so "1h2m5s".
  const int64_t h = seconds / 3600;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

bool MonitorTables::stableRecovery(const std::string& name, bool healthy) {
  std::lock_guard<std::mutex> lock(monitorMutex);
  // operator[] creates the entry, so every listed, not-ignored name gets a streak each pass, which
  // prune uses to stamp it as handled.
  int64_t& streak = monitorHealthyStreak[name];
  if (!healthy) {
    streak = 0;
    return false;
  }
  if (streak < INT64_MAX) ++streak;
  // True on the third healthy pass in a row and on every later one, so markStable runs on each of
  // them.
  return streak >= kStableStreak;
}

bool MonitorTables::markStable(const std::string& name) {
  std::lock_guard<std::mutex> lock(monitorMutex);
  monitorArmed[name] = true;
  monitorAttempts[name] = 0;
  auto it = monitorAlerted.find(name);
  // The flag is cleared here, so later stable passes return false and the recovery alert goes out
  // once per accepted escalation.
  const bool wasAlerted = it != monitorAlerted.end() && it->second;
  if (wasAlerted) it->second = false;
  return wasAlerted;
}

MonitorTables::Failure MonitorTables::recordFailure(const std::string& name) {
  std::lock_guard<std::mutex> lock(monitorMutex);
  Failure f;
  f.armed = valueOr(monitorArmed, name);
  int64_t& attempts = monitorAttempts[name];
  // attempts is counted even for a name not yet armed; markStable zeroes it when the name is
  // armed.
  if (attempts < INT64_MAX) ++attempts;
  f.attempts = attempts;
  f.alerted = valueOr(monitorAlerted, name);
  return f;
}

void MonitorTables::markAlerted(const std::string& name) {
  std::lock_guard<std::mutex> lock(monitorMutex);
  monitorAlerted[name] = true;
}

void MonitorTables::forget(const std::string& name) {
  monitorArmed.erase(name);
  monitorAttempts.erase(name);
  monitorAlerted.erase(name);
  monitorHealthyStreak.erase(name);
  lastHandled_.erase(name);
}

void MonitorTables::prune(const std::unordered_set<std::string>& seen) {
  std::lock_guard<std::mutex> lock(monitorMutex);
  ++passes_;
  for (const auto& name : seen) {
    if (monitorHealthyStreak.count(name) || monitorAttempts.count(name)) lastHandled_[name] = passes_;
  }

  // Names are collected first and erased after, since forget erases from the map being iterated.
  std::vector<std::string> gone;
  for (const auto& [name, armed] : monitorArmed) {
    if (!seen.count(name)) gone.push_back(name);
  }
  for (const auto& name : gone) forget(name);

  // What is left unhandled was never armed: keep the most recently handled.
  std::vector<std::pair<uint64_t, const std::string*>> unlisted;
  for (const auto& [name, pass] : lastHandled_) {
    // With the armed absentees gone, each entry not stamped by this pass is a never-armed name
    // that is no longer listed.
    if (pass != passes_) unlisted.emplace_back(pass, &name);
  }
  if (unlisted.size() <= kMaxUnlistedNames) return;
  const size_t drop = unlisted.size() - kMaxUnlistedNames;
  // Partial ordering by pass number moves the oldest stamps to the front: with 1030 such names,
  // drop is 6 and the six unlisted longest are forgotten.
  std::nth_element(unlisted.begin(), unlisted.begin() + static_cast<std::ptrdiff_t>(drop), unlisted.end());
  gone.clear();
  // Copied before forget runs, because the pointers refer to keys of lastHandled_, which forget
  // erases.
  for (size_t i = 0; i < drop; ++i) gone.push_back(*unlisted[i].second);
  for (const auto& name : gone) forget(name);
}

MonitorTables::Entry MonitorTables::entry(const std::string& name) const {
  std::lock_guard<std::mutex> lock(monitorMutex);
  return Entry{valueOr(monitorArmed, name), valueOr(monitorAttempts, name), valueOr(monitorAlerted, name),
               valueOr(monitorHealthyStreak, name)};
}

size_t MonitorTables::trackedNames() const {
  std::lock_guard<std::mutex> lock(monitorMutex);
  std::unordered_set<std::string> names;
  for (const auto& [n, v] : monitorArmed) names.insert(n);
  for (const auto& [n, v] : monitorAttempts) names.insert(n);
  for (const auto& [n, v] : monitorAlerted) names.insert(n);
  for (const auto& [n, v] : monitorHealthyStreak) names.insert(n);
  return names.size();
}

MonitorTables& processMonitorTables() { return gMonitorTables; }

bool sendMonitorAlert(const std::string& container, const std::string& incidentType, const std::string& message,
                      bool recovered, const ControlPlaneSettings& plane, const MonitorOptions& o) {
  MonitorAlert alert;
  alert.Container = container;
  alert.Hostname = o.hostname ? o.hostname() : std::string();
  alert.IncidentType = incidentType;
  alert.Message = message;
  alert.Recovered = recovered;
  alert.Timestamp = o.timestamp ? o.timestamp() : timestampNow();
  // The alert holds only texts and a flag, so it always encodes.
  const std::string body = encodeMonitorAlert(alert).value_or("{}");

  HttpClient client(o.alertClient);
  auto reply = requestWithFallback(client, plane, "POST", kMonitorAlertPath, body);
  if (!reply.ok()) {
    logf(kLogAlertFailed, {container, reply.error()});
    return false;
  }
  if (reply->status >= 200 && reply->status <= 299) {
    logf(kLogAlertSent, {container, message});
    return true;
  }
  logf(kLogAlertRefused, {container, reply->status});
  return false;
}

void monitorPass(MonitorTables& tables, const MonitorSettings& settings, const ControlPlaneSettings& plane,
                 const MonitorOptions& o) {
  std::optional<ContainerList> list = o.listContainers ? o.listContainers() : listDockerContainers(o.dockerSocket);
  // A failed listing returns before prune, so no name is stamped or forgotten and passes_ does not
  // advance.
  if (!list) {
    logf(kLogListFailed, {});
    return;
  }
  std::unordered_set<std::string> seen;
  for (const ContainerListEntry& entry : *list) {
    const std::string name = containerName(entry);
    if (monitorIgnored(entry, name, o.env)) continue;
    seen.insert(name);
    const std::string incident = containerIsHealthy(entry);

    if (incident.empty()) {
      if (!tables.stableRecovery(name, true)) continue;
      if (tables.markStable(name)) {
        logf(kLogRecovered, {name});
        // The recovery alert always carries the incident type "down" with recovered set, whatever
        // the incident was.
        sendMonitorAlert(name, kIncidentDown, kMsgRecovered, true, plane, o);
      }
      continue;
    }

    tables.stableRecovery(name, false);
    const MonitorTables::Failure f = tables.recordFailure(name);
    // An unarmed name is only counted: a container failing since it was first seen is never
    // restarted or escalated.
    if (!f.armed) continue;
    logf(kLogProblem, {name, incident, f.attempts});
    if (f.attempts == 1) {
      // The outcome is not examined: a failed restart shows in the next pass.
      (void)dockerSocketHTTP("POST", "/containers/" + escapePathSegment(name) + "/restart?t=10", std::nullopt,
                             o.dockerSocket);
      logf(kLogRestart, {name});
    }
    // With maxTries 3, attempt 1 restarts and attempt 3 alerts; a refused alert leaves alerted
    // unset, so attempt 4 tries again. With maxTries 1, restart and alert share one pass.
    if (f.attempts >= settings.maxTries && !f.alerted) {
      const std::string message = formatText(kMsgEscalation, {f.attempts});
      if (sendMonitorAlert(name, incident, message, false, plane, o)) tables.markAlerted(name);
    }
  }
  tables.prune(seen);
}

void containerMonitorLoop(const MonitorOptions& o, MonitorTables& tables) {
  const MonitorSettings settings = readMonitorSettings(o.env);
  if (!settings.enabled) return;
  const ControlPlaneSettings plane = ControlPlaneSettings::fromConfig(loadConfig(o.env));
  logf(kLogStart, {durationText(settings.intervalSeconds), settings.maxTries});
  // The pause comes before each pass, so the first pass runs one interval after start; the stop
  // hook is asked only after a pass.
  while (true) {
    if (o.interval) {
      std::this_thread::sleep_for(*o.interval);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(settings.intervalSeconds));
    }
    monitorPass(tables, settings, plane, o);
    if (o.stopRequested && o.stopRequested()) return;
  }
}

}  // namespace tarvek
