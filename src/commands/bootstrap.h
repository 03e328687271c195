#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/messages.h"
#include "core/result.h"
#include "docker/socket_client.h"

namespace tarvek {

// The add-on script every tenant's Odoo image carries; run as
// `python3 <script> <payload>` inside the tenant's container.
inline constexpr char kBootstrapScriptPath[] =
    "/usr/lib/python3/dist-packages/odoo/addons/tarvek_connector/tenant_bootstrap.py";
inline constexpr char kTenantContainerPrefix[] = "odoo_";
// Largest payload text accepted, in bytes.
inline constexpr size_t kBootstrapPayloadLimit = 1'400'000;
// Longest tenant identifier, in bytes.
inline constexpr size_t kTenantIDLimit = 128;
// Largest exec output stream held: the script's output is kept whole in
// memory, so a runaway script must not be able to take the daemon's memory.
inline constexpr size_t kBootstrapStreamLimit = size_t{64} * 1024 * 1024;

// The failures, each reported with its text alone: the Engine's messages and
// the script's standard error never reach the control plane.
inline constexpr char kErrPayloadTooLarge[] = "bootstrap payload too large";
inline constexpr char kErrInvalidPayload[] = "invalid bootstrap payload";
inline constexpr char kErrInvalidTenant[] = "invalid tenant";
inline constexpr char kErrTargetOrMode[] = "bootstrap target or mode mismatch";
inline constexpr char kErrExecCreate[] = "bootstrap exec creation failed";
inline constexpr char kErrExecNoID[] = "bootstrap exec not acknowledged";
inline constexpr char kErrExecStart[] = "bootstrap exec start failed";
inline constexpr char kErrNotConfirmed[] = "bootstrap failed; no successful synchronization confirmed";
inline constexpr char kErrInvalidStream[] = "invalid bootstrap stream";
inline constexpr char kErrNotAcknowledged[] = "bootstrap result not acknowledged";

// Runs the tenant's bootstrap script in its container "odoo_<tenant>" and
// returns what the script printed on standard output, trimmed, when it exited
// with 0 and printed one JSON object whose "ok" is true. The request is
// checked whole before the Engine is asked anything. No time limit: the call
// returns when the script has ended.
Result<std::string> bootstrapTenant(const std::string& commandID, const std::string& action,
                                    const std::string& target, const CommandArgs& args,
                                    const std::string& dockerSocket = dockerSocketPath);

// The checks made before the Engine is asked anything, in their order: the
// payload's size, its Base64, its JSON (`tenant_id` and `mode`), the tenant's
// characters, then the target and the mode. Fails with the text of the first
// failing check.
Result<void> checkBootstrapRequest(std::string_view target, std::string_view payload);

// Standard Base64 (RFC 4648 alphabet) with the "=" padding required; carriage
// returns and line feeds anywhere are skipped. Nothing for any other text.
// The unused low bits of a final partial group are not examined.
std::optional<std::string> decodeBase64(std::string_view text);

// Standard output out of the Engine's multiplexed exec stream: frames of an
// 8-byte header (stream type, three ignored bytes, big-endian 32-bit length)
// and their payload; stream 1 is kept, every other stream dropped. Fewer than
// 8 bytes left over at the end are ignored. Nothing when a frame announces
// more payload than the stream still holds.
std::optional<std::string> demultiplexStdout(std::string_view stream);

// The trimmed output when it is exactly one JSON object whose "ok" is the
// boolean true; nothing otherwise.
std::optional<std::string> acknowledgedOutput(std::string_view output);

}  // namespace tarvek
