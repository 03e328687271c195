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
  tarvek::HeartbeatResponse decoded;
  (void)tarvek::decodeHeartbeatResponse(text, decoded);
  if (decoded.Args.table) {
    for (const auto& [key, value] : decoded.Args.table->items()) (void)tarvek::argStr(decoded.Args, key);
  }
  // And as a number argument, in case the bytes spell one.
  tarvek::HeartbeatResponse number;
  (void)tarvek::decodeHeartbeatResponse(std::string(R"({"args":{"n":)") + std::string(text) + "}}", number);
  (void)tarvek::argStr(number.Args, "n");
  return 0;
}
