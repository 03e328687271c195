/*
 * Turns an Engine inspect reply into the body of a create request that recreates the container.
 * The intended order is to decode the "Config" and "HostConfig" objects, adjust them, then encode.
 * setMemberFoldingCase and setWorkersEnv edit the decoded objects in place.
 * encodeCreateFromInspect flattens "Config" to the top level and nests "HostConfig" under its own
 * name.
 */
#include "commands/container_config.h"

#include <vector>

#include "core/config.h"
#include "core/json.h"

namespace tarvek {
namespace {

constexpr char kWorkersPrefix[] = "WORKERS=";

}  // namespace

InspectedConfig decodeInspectedConfig(std::string_view body) {
  InspectedConfig out;
  // A body that does not parse leaves both members empty.
  auto doc = parseJsonLimited<nlohmann::json>(body, /*strict=*/false);
  if (!doc || !doc->is_object()) return out;
  auto take = [&](const char* name, std::optional<nlohmann::json>& into) {
    auto it = doc->find(name);
    if (it != doc->end() && it->is_object()) into = std::move(*it);
  };
  take("Config", out.config);
  take("HostConfig", out.hostConfig);
  return out;
}

void setMemberFoldingCase(nlohmann::json& object, std::string_view name, nlohmann::json value) {
  const std::string folded = asciiLower(name);
  std::vector<std::string> matches;
  for (const auto& [key, member] : object.items()) {
    if (asciiLower(key) == folded) matches.push_back(key);
  }
  // With "NanoCpus" and "nanocpus" present and name "NanoCPUs", both are erased and the value is
  // stored under "NanoCpus", the first in the object's sorted key order.
  std::string keep = matches.empty() ? std::string(name) : matches.front();
  for (const auto& key : matches) object.erase(key);
  object[keep] = std::move(value);
}

void setWorkersEnv(nlohmann::json& config, std::string_view workers) {
  const std::string entry = kWorkersPrefix + std::string(workers);
  auto it = config.find("Env");
  if (it != config.end() && it->is_array()) {
    for (auto& element : *it) {
      if (element.is_string() && element.get_ref<const std::string&>().starts_with(kWorkersPrefix)) {
        // Only the first matching entry is rewritten; any later "WORKERS=" entries stay as they
        // are.
        element = entry;
        return;
      }
    }
    it->push_back(entry);
    return;
  }
  // An "Env" that is not an array is replaced by a list holding only the new entry.
  config["Env"] = nlohmann::json::array({entry});
}

std::optional<std::string> encodeCreateFromInspect(const InspectedConfig& inspected) {
  nlohmann::json body = inspected.config.value_or(nlohmann::json::object());
  // Written even when absent, as null.
  body["HostConfig"] = inspected.hostConfig.value_or(nullptr);
  return encodeJson(body);
}

}  // namespace tarvek
