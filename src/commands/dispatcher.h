#pragma once

#include <functional>
#include <string>

#include "core/messages.h"
#include "docker/socket_client.h"
#include "update/installer.h"

namespace tarvek {

// What a command gives back; posted unchanged as the command response.
struct CommandResult {
  std::string CommandID;
  bool Success = true;
  std::string Output;
  std::string Error;
};

// Where the actions reach the machine; production values by default.
struct CommandContext {
  std::string dockerSocket = dockerSocketPath;
  InstallerOptions installer;
  // The Caddy admin passthrough ("caddy_api_request"): fills the result from
  // the command's arguments. The entry wires it; left unset, the action is
  // refused as unsupported.
  std::function<void(const CommandArgs& args, CommandResult& result)> caddyApiRequest;
};

// Logs the command, runs the action named exactly by `action` to its end and
// returns its result. Never fails as a whole: every problem is an error text.
CommandResult executeCommand(const std::string& commandID, const std::string& action, const std::string& target,
                             const CommandArgs& args, const CommandContext& context = {});

}  // namespace tarvek
