#include <cstdio>
#include <cstring>

#include "caddy/passthrough.h"
#include "core/agent_loop.h"
#include "core/version.h"
#include "host/metrics.h"

int main(int argc, char** argv) {
  // Exactly one argument, exactly "--version": print the version and leave.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(tarvek::kAgentVersion, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Any other command line starts the agent. The long-running tasks that run
  // beside the loop start here, before it; the loop itself never returns.
  tarvek::AgentLoopOptions loop;
  loop.collectMetrics = [] { return tarvek::collectDetailedMetrics(); };
  loop.commands.caddyApiRequest = [](const tarvek::CommandArgs& args, tarvek::CommandResult& result) {
    tarvek::caddyApiRequest(args, result);
  };
  tarvek::runAgentLoop(loop);
  return 0;
}
