// Any text as a command argument, a memory size or a version gives a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "core/version.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvek::ramToBytes(text);
  (void)tarvek::compareVersions(text, tarvek::kAgentVersion);
  (void)tarvek::compareVersions(tarvek::kAgentVersion, text);
  // The same bytes as a heartbeat reply, every argument in its text form.
  auto decoded = tarvek::decodeHeartbeatResponse(text);
  if (decoded.value.Args.table) {
    for (const auto& [key, value] : decoded.value.Args.table->items()) (void)tarvek::argStr(decoded.value.Args, key);
  }
  // And as a number argument, in case the bytes spell one.
  auto number = tarvek::decodeHeartbeatResponse(std::string(R"({"args":{"n":)") + std::string(text) + "}}");
  (void)tarvek::argStr(number.value.Args, "n");
  return 0;
}
