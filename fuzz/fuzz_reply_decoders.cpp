// Any bytes as a heartbeat or latest-version reply give a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tarvek::HeartbeatResponse heartbeat;
  tarvek::LatestVersionReply latest;
  (void)tarvek::decodeHeartbeatResponse(body, heartbeat);
  (void)tarvek::decodeLatestVersionReply(body, latest);
  // Whatever was decoded must encode again (the args table is echoed in results).
  if (heartbeat.Args.table) (void)tarvek::encodeJson(*heartbeat.Args.table);
  std::string out;
  tarvek::appendJsonString(out, body);
  return 0;
}
