#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/http.h"
#include "core/messages.h"

namespace tarvek {

inline constexpr std::chrono::milliseconds kAgentLoopPeriod = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kAgentLoopTimeout = std::chrono::seconds(10);
// Control-plane replies are small JSON documents; a reply that is not stops here.
inline constexpr size_t kControlPlaneReplyLimit = 4 * 1024 * 1024;

// The work of the loop's turns. The loop knows only the records; the entry
// gives it the operations that reach the node, the Engine and the installer.
struct AgentLoopOperations {
  // The node's inventory for one heartbeat; the loop adds the status and version.
  std::function<VPSMetadata()> gatherInventory;
  // The metrics snapshot of one metrics turn.
  std::function<DetailedMetrics()> collectMetrics;
  // Runs the command a heartbeat reply carries to its end; its result is posted back.
  std::function<CommandResponse(const HeartbeatResponse& reply)> runCommand;
  // Whether an announced version is newer than this agent's.
  std::function<bool(std::string_view announced)> isNewerVersion;
};

// The loop's clock: production uses the steady clock and really sleeps; tests
// drive a clock of their own.
struct AgentLoopClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(TimePoint)> sleepUntil = [](TimePoint t) { std::this_thread::sleep_until(t); };
};

// Everything the loop reaches, with the production values.
struct AgentLoopOptions {
  Config config;
  std::string hostname;  // named in the start line
  std::chrono::milliseconds period = kAgentLoopPeriod;
  HttpClientOptions client = [] {
    HttpClientOptions o;
    o.timeout = kAgentLoopTimeout;
    o.maxBodyBytes = kControlPlaneReplyLimit;
    return o;
  }();
  AgentLoopOperations operations;
  AgentLoopClock clock;
  // Asked before each wait; the production loop never stops.
  std::function<bool()> stopRequested;
};

// The agent's main activity: a heartbeat and a metrics post on two timers of
// one period, first firing one period after start, served one turn at a time
// on the calling thread, at most one pending tick each. A command carried by a
// heartbeat reply runs to its end here and its result is posted back.
void runAgentLoop(const AgentLoopOptions& options);

}  // namespace tarvek
