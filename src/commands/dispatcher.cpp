/*
 * Maps each action name to the function that runs it, and runs one command through that map.
 * executeCommand logs the action and target and makes a result that carries the command ID. It
 * looks the name up and either records an unsupported-action error, or hands the action a request
 * built from its arguments and context together with that result. runCaddyApiRequest forwards to
 * the callback the context carries.
 */
#include "commands/dispatcher.h"

#include <functional>
#include <map>

#include "commands/actions.h"
#include "core/format.h"
#include "core/log.h"

namespace tarvek {
namespace {

constexpr char kLogAction[] = "[Agent] Action: %s Target: %s";
constexpr char kErrUnsupported[] = "Ação '%s' não suportada";

using Action = std::function<void(const CommandRequest&, CommandResult&)>;

// Built on the first call and shared by every later one. Lookup is by exact, case-sensitive name,
// so "Stop" or "stop " is unsupported.
const std::map<std::string, Action, std::less<>>& actionTable() {
  static const std::map<std::string, Action, std::less<>> table = {
      {"logs", runLogs},
      {"stop", runStop},
      {"start", runStart},
      {"restart", runRestart},
      {"pull_image", runPullImage},
      {"create_network", runCreateNetwork},
      {"remove_container", runRemoveContainer},
      {"update_agent", runUpdateAgent},
      {"create_container", runCreateContainer},
      {"update_resources", runUpdateResources},
      {"bootstrap_tenant", runBootstrapTenant},
      {"caddy_api_request", runCaddyApiRequest},
  };
  return table;
}

}  // namespace

void runCaddyApiRequest(const CommandRequest& request, CommandResult& result) {
  // With no callback set, the action is refused with the same unsupported text that an unknown
  // name gets.
  if (!request.context.caddyApiRequest) return fail(result, formatText(kErrUnsupported, {request.action}));
  request.context.caddyApiRequest(request.args, result);
}

CommandResult executeCommand(const std::string& commandID, const std::string& action, const std::string& target,
                             const CommandArgs& args, const CommandContext& context) {
  logf(kLogAction, {action, target});
  CommandResult result;
  result.CommandID = commandID;
  const auto& table = actionTable();
  auto it = table.find(action);
  if (it == table.end()) {
    result.Success = false;
    result.Error = formatText(kErrUnsupported, {action});
    return result;
  }
  it->second(CommandRequest{commandID, action, target, args, context}, result);
  return result;
}

}  // namespace tarvek
