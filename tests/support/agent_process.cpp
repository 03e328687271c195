/*
 * Builds the ChildProcess options that run the agent binary: launcher arguments first, then the
 * compiled-in agent path, then the agent's own arguments.
 */
#include "support/agent_process.h"

namespace tarvek::testing {
namespace {

ChildProcess::Options agentOptions(std::vector<std::string> args, std::vector<std::string> env,
                                   std::vector<std::string> launcher) {
  ChildProcess::Options o;
  o.argv = std::move(launcher);
  o.argv.emplace_back(TARVEK_AGENT_BINARY);
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Always setting env means the child gets only these variables, never the test's environment,
  // even when the list is empty.
  o.env = std::move(env);
  return o;
}

}  // namespace

AgentProcess::AgentProcess(std::vector<std::string> args, std::vector<std::string> env,
                           std::vector<std::string> launcher)
    : ChildProcess(agentOptions(std::move(args), std::move(env), std::move(launcher))) {}

}  // namespace tarvek::testing
