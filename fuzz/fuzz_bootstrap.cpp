// Any bytes as a bootstrap request, a Base64 text, an exec output stream or a
// script's output: each reader gives an answer without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/bootstrap.h"
#include "support/encodings.h"

using tarvek::testing::base64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A first line, when there is one, is the command's target; the rest the payload.
  std::string_view target = "odoo_acme";
  std::string_view payload = text;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    target = text.substr(0, nl);
    payload = text.substr(nl + 1);
  }
  (void)tarvek::checkBootstrapRequest(target, payload);
  // The same bytes as the decoded payload, past the Base64 check.
  (void)tarvek::checkBootstrapRequest(target, base64(payload));

  // Canonical Base64 reads back to the bytes it was made of.
  auto decoded = tarvek::decodeBase64(base64(text));
  if (!decoded || *decoded != text) std::abort();
  (void)tarvek::decodeBase64(text);

  auto out = tarvek::demultiplexStdout(text);
  if (out && out->size() > text.size()) std::abort();
  if (out) (void)tarvek::acknowledgedOutput(*out);
  auto acknowledged = tarvek::acknowledgedOutput(text);
  if (acknowledged && acknowledged->size() > text.size()) std::abort();
  return 0;
}
