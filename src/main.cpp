#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/agent_loop.h"
#include "core/version.h"
#include "host/metrics.h"
#include "monitor/monitor.h"
#include "update/daily.h"

int main(int argc, char** argv) {
  // Exactly one argument, exactly "--version": print the version and leave.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(tarvek::kAgentVersion, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Any other command line starts the agent. The daily update task gets the
  // shared control-plane client (10-second limit) and is its only user; the
  // monitor task ends at once unless it is enabled. Neither returns in normal
  // operation, and the loop on this thread never does.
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
  loop.collectMetrics = [] { return tarvek::collectDetailedMetrics(); };
  tarvek::runAgentLoop(loop);
  return 0;
}
