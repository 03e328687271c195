// The process entry: answers the version query, or wires the folders together
// and runs the agent.
#include <cstdio>
#include <cstring>
#include <thread>

#include "caddy/passthrough.h"
#include "commands/dispatcher.h"
#include "core/agent_loop.h"
#include "core/config.h"
#include "core/version.h"
#include "host/inventory.h"
#include "host/metrics.h"
#include "host/probes.h"
#include "monitor/monitor.h"
#include "update/daily.h"
#include "update/version.h"

int main(int argc, char** argv) {
  // Exactly one argument, exactly "--version": print the version and leave.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(tarvek::kAgentVersion, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Any other command line starts the agent: the environment is its whole
  // configuration, read once here.
  const tarvek::Config config = tarvek::loadConfig();
  const std::string hostname = tarvek::getHostName();

  tarvek::InventoryOptions inventoryOptions;
  inventoryOptions.agentRegion = config.region;
  inventoryOptions.tz = config.tz;
  inventoryOptions.hostname = hostname;
  tarvek::HeartbeatInventory inventory(std::move(inventoryOptions));
  tarvek::CommandContext commands;
  commands.caddyApiRequest = [](const tarvek::CommandArgs& args, tarvek::CommandResult& result) {
    tarvek::caddyApiRequest(args, result);
  };

  // The daily update task gets the shared control-plane client (10-second
  // limit) and is its only user; the monitor task ends at once unless it is
  // enabled. Neither returns in normal operation.
  static const tarvek::HttpClient sharedClient([] {
    tarvek::HttpClientOptions o;
    o.timeout = tarvek::kAgentLoopTimeout;
    o.maxBodyBytes = tarvek::kControlPlaneReplyLimit;
    return o;
  }());
  std::thread([] { tarvek::dailyUpdateLoop(sharedClient); }).detach();
  std::thread([] {
    tarvek::MonitorOptions monitor;
    monitor.hostname = [] { return tarvek::getHostName(); };
    tarvek::containerMonitorLoop(monitor);
  }).detach();

  tarvek::AgentLoopOptions loop;
  loop.config = config;
  loop.hostname = hostname;
  loop.operations.gatherInventory = [&inventory] { return inventory.gather(); };
  loop.operations.collectMetrics = [] { return tarvek::collectDetailedMetrics(); };
  loop.operations.runCommand = [&commands](const tarvek::HeartbeatResponse& r) {
    tarvek::CommandResult result = tarvek::executeCommand(r.CommandID, r.Action, r.Target, r.Args, commands);
    return tarvek::CommandResponse{result.CommandID, result.Success, result.Output, result.Error};
  };
  loop.operations.isNewerVersion = [](std::string_view announced) {
    return tarvek::compareVersions(announced, tarvek::kAgentVersion);
  };
  // The loop runs on the main thread and never returns.
  tarvek::runAgentLoop(loop);
  return 0;
}
