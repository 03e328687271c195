#pragma once

#include <string>

#include "commands/dispatcher.h"

namespace tarvek {

// One command as the actions see it.
struct CommandRequest {
  const std::string& commandID;
  const std::string& action;
  const std::string& target;
  const CommandArgs& args;
  const CommandContext& context;
};

// Marks the result failed with `error`.
inline void fail(CommandResult& result, std::string error) {
  result.Success = false;
  result.Error = std::move(error);
}

void runLogs(const CommandRequest& request, CommandResult& result);
void runStop(const CommandRequest& request, CommandResult& result);
void runStart(const CommandRequest& request, CommandResult& result);
void runRestart(const CommandRequest& request, CommandResult& result);
void runPullImage(const CommandRequest& request, CommandResult& result);
void runCreateNetwork(const CommandRequest& request, CommandResult& result);
void runRemoveContainer(const CommandRequest& request, CommandResult& result);
void runUpdateAgent(const CommandRequest& request, CommandResult& result);
void runCreateContainer(const CommandRequest& request, CommandResult& result);
void runUpdateResources(const CommandRequest& request, CommandResult& result);
void runBootstrapTenant(const CommandRequest& request, CommandResult& result);
void runCaddyApiRequest(const CommandRequest& request, CommandResult& result);

// The Engine's own words in an error reply: the "message" of its JSON error
// object, else the body trimmed of white space.
std::string engineMessage(std::string_view body);

// "Docker respondeu com erro (<status>): <reply trimmed of white space>", the
// text of an Engine refusal.
std::string engineRefusal(const DockerReply& reply);

}  // namespace tarvek
