#pragma once

#include <chrono>
#include <functional>

#include "commands/dispatcher.h"
#include "core/config.h"
#include "core/control_plane.h"
#include "core/http.h"
#include "core/messages.h"
#include "host/capabilities.h"
#include "host/geo.h"
#include "host/paths.h"
#include "host/probes.h"

namespace tarvek {

inline constexpr std::chrono::milliseconds kAgentLoopPeriod = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kAgentLoopTimeout = std::chrono::seconds(10);
// Control-plane replies are small JSON documents; a reply that is not stops here.
inline constexpr size_t kControlPlaneReplyLimit = 4 * 1024 * 1024;

// Everything the loop reaches, with the production values; tests shorten the
// period, point the endpoints at loopback fakes and stop the loop.
struct AgentLoopOptions {
  Config config = loadConfig();
  std::chrono::milliseconds period = kAgentLoopPeriod;
  HttpClientOptions client = [] {
    HttpClientOptions o;
    o.timeout = kAgentLoopTimeout;
    o.maxBodyBytes = kControlPlaneReplyLimit;
    return o;
  }();
  HostPaths paths;
  PublicIPOptions publicIP;
  CapabilityOptions capabilities;
  GeoLocatorOptions geo;
  CommandContext commands;
  // The metrics snapshot of one metrics turn.
  std::function<DetailedMetrics()> collectMetrics;
  // Asked before each wait; the production loop never stops.
  std::function<bool()> stopRequested;
};

// The agent's main activity: a heartbeat and a metrics post on two timers of
// one period, first firing one period after start, served one turn at a time
// on the calling thread, at most one pending tick each. A command carried by a
// heartbeat reply runs to its end here and its result is posted back.
void runAgentLoop(const AgentLoopOptions& options = {});

// The logical processors this process may run on (its affinity set), at least 1.
int64_t processorCount();

}  // namespace tarvek
