#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarvek::testing {

// The real agent binary run as a child process with the given arguments and
// environment (nothing inherited), its standard output and error collected.
// With a `launcher`, that program is started instead, with its own arguments
// followed by the agent binary's path and `args` (e.g. to enter a namespace).
class AgentProcess : public ChildProcess {
 public:
  AgentProcess(std::vector<std::string> args, std::vector<std::string> env, std::vector<std::string> launcher = {});
};

}  // namespace tarvek::testing
