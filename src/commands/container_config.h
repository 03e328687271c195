#pragma once
// A container's configuration as the Engine's inspect gives it, carried whole
// so the container can be created again from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvek {

// The "Config" and "HostConfig" objects of an inspect reply, each only when
// the reply has it as an object. Every member the Engine sent is kept; whole
// numbers stay exact integers (a 64-bit limit must not come back rounded) and
// members are written back in ascending byte order of their names.
struct InspectedConfig {
  std::optional<nlohmann::json> config;
  std::optional<nlohmann::json> hostConfig;
};

// Reads an inspect reply: the first JSON value of the body, when it is an
// object. Nothing is taken from a body that does not decode, or from members
// of another kind; nesting deeper than the agent's bound does not decode.
InspectedConfig decodeInspectedConfig(std::string_view body);

// Sets the member of `object` that holds `name`, whatever the letter case of
// the member the Engine wrote ("NanoCpus" holds "NanoCPUs"): the Engine reads
// member names without regard to case, so a second member beside it would
// leave one of the two values unused. Every member that matches is replaced by
// one, under the name of the first match, or under `name` when none matches.
void setMemberFoldingCase(nlohmann::json& object, std::string_view name, nlohmann::json value);

// Points the "Env" list of `config` at the worker count: the first text that
// begins with "WORKERS=" is replaced by "WORKERS=<workers>"; without one, the
// entry is appended (an "Env" that is not a list starts as an empty one).
void setWorkersEnv(nlohmann::json& config, std::string_view workers);

// The body of a create request that brings the inspected container back: the
// members of "Config" at the top level and "HostConfig" as one more member
// (null when the inspect had none). Nothing when it cannot be encoded.
std::optional<std::string> encodeCreateFromInspect(const InspectedConfig& inspected);

}  // namespace tarvek
