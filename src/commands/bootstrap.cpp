/*
 * Runs a tenant's bootstrap script inside its container through the Docker Engine's exec API and
 * returns the acknowledgement the script prints. checkBootstrapRequest validates the whole request
 * before any Engine call. bootstrapTenant then creates the exec, starts it and blocks until the
 * script ends, then inspects the exec to require exit code 0. Only after that does it split the
 * captured stream down to standard output and require a JSON object whose "ok" is true.
 * runBootstrapTenant adapts this to a command request and result, passing on only the fixed error
 * texts.
 */
#include "commands/bootstrap.h"

#include <array>
#include <cstdint>

#include "commands/actions.h"
#include "commands/args.h"
#include "core/config.h"
#include "core/json.h"
#include "core/utf8.h"
#include "docker/path_encoding.h"

namespace tarvek {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr char kModeReady[] = "ready";
constexpr char kModeSync[] = "sync";
// Detach false keeps the start call open until the command ends. Tty false makes the Engine send
// the multiplexed framed stream that demultiplexStdout reads.
constexpr char kExecStartBody[] = R"({"Detach":false,"Tty":false})";
constexpr size_t kFrameHeaderSize = 8;
constexpr unsigned char kStdoutStream = 1;

// Built at compile time: every byte maps to -1 except the 64 alphabet characters, which map to
// their 6-bit values. "=" therefore also maps to -1 and is refused unless decodeBase64 skips it as
// padding.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

bool isTenantChar(char32_t c) {
  // ASCII letters, digits, underscore and hyphen only, compared on decoded code points.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 1 to 128 bytes, walked character by character: an accented letter or a
// byte that is not valid UTF-8 is refused like any other character outside
// the list.
bool validTenantID(std::string_view id) {
  // The byte length is checked before decoding, so an identifier of 129 ASCII bytes is refused
  // without walking it.
  if (id.empty() || id.size() > kTenantIDLimit) return false;
  while (!id.empty()) {
    char32_t c = 0;
    size_t length = 0;
    // decodeUtf8 yields one code point and its byte length, and the loop advances by that length.
    if (!decodeUtf8(id, c, length) || !isTenantChar(c)) return false;
    id.remove_prefix(length);
  }
  return true;
}

std::string execCreateBody(std::string_view payload) {
  JsonWriter w;
  w.beginObject();
  w.key("AttachStderr").boolean(true);
  w.key("AttachStdout").boolean(true);
  // The payload is its own element of the command array, so it reaches the script as a single
  // argument.
  w.key("Cmd").beginArray().string("python3").string(kBootstrapScriptPath).string(payload).endArray();
  w.key("Tty").boolean(false);
  w.endObject();
  // Only texts and booleans: writing cannot fail.
  return std::move(w).finish().value_or(std::string());
}

// The inspection must show an ended command that exited with 0. Each member
// must be there (null counts as missing) and of its own kind.
bool endedCleanly(std::string_view body) {
  auto doc = parseJsonLimited<OrderedJson>(body, /*strict=*/true);
  if (!doc || !doc->is_object()) return false;
  const OrderedJson* running = findJsonMember(*doc, "Running");
  const OrderedJson* exitCode = findJsonMember(*doc, "ExitCode");
  if (!running || !exitCode || !running->is_boolean() || !exitCode->is_number_integer()) return false;
  if (running->get<bool>()) return false;
  // The library stores non-negative whole numbers as unsigned, so an exit code of 0 takes this
  // branch; only negative codes reach the signed read.
  if (exitCode->is_number_unsigned()) return exitCode->get<uint64_t>() == 0;
  return exitCode->get<int64_t>() == 0;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Line breaks are gone by now, so "ab\ncd" counts as 4 characters and passes, while 3 or 5
  // characters fail.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    size_t padding = 0;
    // Padding is recognised only in the final group. A "=" in an earlier group, or in the third
    // place without one in the fourth, looks up as -1 and fails.
    if (last && clean[i + 3] == '=') padding = clean[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions contribute zero bits, so the group still fills 24 bits before the bytes
      // are cut out.
      int8_t v = k < 4 - padding ? kBase64Values[static_cast<unsigned char>(clean[i + k])] : 0;
      if (v < 0) return std::nullopt;  // outside the alphabet, or "=" anywhere but the end
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // A 24-bit group yields three bytes. One "=" drops the last byte and two drop the last two, so
    // "xyz=" gives 2 bytes and "xy==" gives 1.
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::optional<std::string> demultiplexStdout(std::string_view stream) {
  std::string out;
  while (stream.size() >= kFrameHeaderSize) {
    const auto* header = reinterpret_cast<const unsigned char*>(stream.data());
    // Header bytes 4 to 7 form a big-endian length: 00 00 01 00 gives 256. Bytes 1 to 3 are not
    // read.
    const size_t length = (size_t{header[4]} << 24) | (size_t{header[5]} << 16) | (size_t{header[6]} << 8) |
                          size_t{header[7]};
    stream.remove_prefix(kFrameHeaderSize);
    // A frame that claims more payload than remains means the stream was cut inside a frame.
    if (length > stream.size()) return std::nullopt;
    if (header[0] == kStdoutStream) out.append(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return out;
}

std::optional<std::string> acknowledgedOutput(std::string_view output) {
  // The trimmed text is both what is parsed and what is returned on success.
  std::string_view trimmed = trimSpace(output);
  auto doc = parseJsonLimited<OrderedJson>(trimmed, /*strict=*/true);
  if (!doc || !doc->is_object()) return std::nullopt;
  const OrderedJson* ok = findJsonMember(*doc, "ok");
  // Only the boolean true is accepted; "ok": 1 or "ok": "true" is refused.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> checkBootstrapRequest(std::string_view target, std::string_view payload) {
  // The size is checked before decoding, so an oversized payload costs no decoding work.
  if (payload.size() > kBootstrapPayloadLimit) return Error{kErrPayloadTooLarge};
  auto decoded = decodeBase64(payload);
  if (!decoded) return Error{kErrInvalidPayload};
  std::string tenantID;
  std::string mode;
  auto fits = decodeJsonFields(*decoded, "bootstrap payload", {{"tenant_id", &tenantID}, {"mode", &mode}},
                               /*wholeBody=*/true);
  if (!fits || !validTenantID(tenantID)) return Error{kErrInvalidTenant};
  // For tenant "acme" the target must be exactly "odoo_acme", and the mode must be "ready" or
  // "sync".
  if (target != kTenantContainerPrefix + tenantID || (mode != kModeReady && mode != kModeSync)) {
    return Error{kErrTargetOrMode};
  }
  return {};
}

Result<std::string> bootstrapTenant(const std::string& /*commandID*/, const std::string& /*action*/,
                                    const std::string& target, const CommandArgs& args,
                                    const std::string& dockerSocket) {
  const std::string payload = argStr(args, "payload");
  // The checked payload is the same text later placed in the exec command.
  if (auto checked = checkBootstrapRequest(target, payload); !checked) return checked.error();

  auto created = dockerSocketHTTPStatus("POST", "/containers/" + escapePathSegment(target) + "/exec",
                                        execCreateBody(payload), dockerSocket);
  // A transport failure and an Engine error status give the same text; the Engine's body is not
  // passed on.
  if (!created || created->status >= 400) return Error{kErrExecCreate};
  std::string execID;
  if (!decodeJsonFields(created->body, "exec", {{"Id", &execID}}, /*wholeBody=*/true) || execID.empty()) {
    return Error{kErrExecNoID};
  }
  const std::string execPath = "/exec/" + escapePathSegment(execID);

  // Returns when the script has ended, however long it runs.
  auto started = dockerSocketHTTPStatus("POST", execPath + "/start", kExecStartBody, dockerSocket,
                                        kBootstrapStreamLimit);
  if (!started || started->status >= 400) return Error{kErrExecStart};
  // A stream over the bound (its connection is closed at once), or one cut
  // short, is not the script's whole output.
  if (started->bodyError) return Error{kErrInvalidStream};

  // The exit status is judged before the output, so a failed script is
  // reported as such even when it printed an acknowledgement.
  auto inspected = dockerSocketHTTPStatus("GET", execPath + "/json", std::nullopt, dockerSocket);
  // Inspection comes after start has returned, when the exec has ended and its exit code is set.
  if (!inspected || inspected->status >= 400 || !endedCleanly(inspected->body)) return Error{kErrNotConfirmed};

  auto output = demultiplexStdout(started->body);
  if (!output) return Error{kErrInvalidStream};
  auto acknowledged = acknowledgedOutput(*output);
  if (!acknowledged) return Error{kErrNotAcknowledged};
  // The result is the trimmed JSON text from the script's standard output.
  return std::move(*acknowledged);
}

void runBootstrapTenant(const CommandRequest& request, CommandResult& result) {
  auto output = bootstrapTenant(request.commandID, request.action, request.target, request.args,
                                request.context.dockerSocket);
  // Only the error's text reaches the result.
  if (!output) return fail(result, output.error().message);
  result.Output = std::move(output.value());
}

}  // namespace tarvek
