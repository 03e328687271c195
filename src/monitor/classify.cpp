/*
 * Classifies Docker container-list entries for the monitor: the incident an entry shows, the name
 * it is reported under, and whether it is excluded by AGENT_MONITOR_IGNORE or a label. A member of
 * the wrong JSON type counts as absent, so malformed entries read as empty text.
 */
#include "monitor/classify.h"

#include <string_view>

#include "commands/args.h"

namespace tarvek {
namespace {

// A member of the expected kind, or null: anything else counts as absent.
const nlohmann::json* member(const ContainerListEntry& entry, const char* name, nlohmann::json::value_t kind) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(name);
  if (it == entry.end() || it->type() != kind) return nullptr;
  return &*it;
}

std::string textMember(const ContainerListEntry& entry, const char* name) {
  const auto* v = member(entry, name, nlohmann::json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

}  // namespace

std::string containerIsHealthy(const ContainerListEntry& entry) {
  const std::string state = textMember(entry, "State");
  // A running container is an incident only when its Status contains "(unhealthy)". Restarting
  // means a restart loop. Any other state, including a missing State, counts as down.
  if (state == "running") {
    return textMember(entry, "Status").find("(unhealthy)") != std::string::npos ? kIncidentUnhealthy : "";
  }
  if (state == "restarting") return kIncidentRestartLoop;
  return kIncidentDown;
}

std::string containerName(const ContainerListEntry& entry) {
  const auto* names = member(entry, "Names", nlohmann::json::value_t::array);
  if (names && !names->empty()) {
    const nlohmann::json& first = names->front();
    // A null first name gives "<nil>", and one leading slash is dropped ("/web" gives "web").
    // Without names, the Id cut to 12 characters is used.
    std::string name = first.is_null() ? std::string("<nil>") : argValueText(first);
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
  }
  std::string id = textMember(entry, "Id");
  if (id.size() > 12) id.resize(12);
  return id;
}

bool monitorIgnored(const ContainerListEntry& entry, const std::string& name, const EnvReader& env) {
  // Empty entries are kept: an empty name is matched by an empty entry.
  const std::string setting = env("AGENT_MONITOR_IGNORE");
  std::string_view list = setting;
  while (true) {
    const size_t comma = list.find(',');
    // Each comma-separated piece is trimmed and compared whole, so "db, web" ignores "web" but not
    // "webapp".
    if (trimSpace(list.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  const auto* labels = member(entry, "Labels", nlohmann::json::value_t::object);
  if (!labels) return false;
  auto it = labels->find("tarvek.monitor");
  // Only the string "false" ignores the container. "False" or a JSON boolean false does not.
  return it != labels->end() && it->is_string() && it->get_ref<const std::string&>() == "false";
}

}  // namespace tarvek
