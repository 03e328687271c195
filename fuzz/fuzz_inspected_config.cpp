// Any bytes as the Engine's inspect reply: the configuration is taken or
// passed over, and what the recreate writes back reads as the same JSON tree
// (the Config members with HostConfig beside them), before and after the new
// limits and worker count are set into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "commands/container_config.h"
#include "core/config.h"
#include "core/json.h"

namespace {

void checkRoundTrip(const tarvek::InspectedConfig& inspected) {
  auto encoded = tarvek::encodeCreateFromInspect(inspected);
  // Everything the parser accepts is finite, so it can always be written.
  if (!encoded) std::abort();
  nlohmann::json expected = inspected.config.value_or(nlohmann::json::object());
  expected["HostConfig"] = inspected.hostConfig.value_or(nullptr);
  auto reread = tarvek::parseJsonLimited<nlohmann::json>(*encoded, /*strict=*/true);
  if (!reread || *reread != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tarvek::InspectedConfig inspected = tarvek::decodeInspectedConfig(body);
  if (!inspected.config && !inspected.hostConfig) return 0;
  checkRoundTrip(inspected);
  if (inspected.hostConfig) {
    tarvek::setMemberFoldingCase(*inspected.hostConfig, "NanoCPUs", int64_t{1500000000});
    tarvek::setMemberFoldingCase(*inspected.hostConfig, "Memory", int64_t{-1});
    // Exactly one member holds each limit, whatever case the reply used.
    for (auto [folded, want] : {std::pair{"nanocpus", int64_t{1500000000}}, std::pair{"memory", int64_t{-1}}}) {
      size_t holders = 0;
      for (const auto& [key, value] : inspected.hostConfig->items()) {
        if (tarvek::asciiLower(key) == folded && ++holders && value != want) std::abort();
      }
      if (holders != 1) std::abort();
    }
  }
  if (inspected.config) tarvek::setWorkersEnv(*inspected.config, "4");
  checkRoundTrip(inspected);
  return 0;
}
