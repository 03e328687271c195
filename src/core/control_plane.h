#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/http.h"
#include "core/result.h"

namespace tarvek {

// Where control-plane requests go and the key they carry.
struct ControlPlaneSettings {
  std::string primaryURL;  // CONTROL_PLANE_URL with the built-in default applied
  std::string backupURL;   // CONTROL_PLANE_URL_BACKUP as set
  std::string apiKey;      // AGENT_API_KEY as set

  static ControlPlaneSettings fromConfig(const Config& config);

  // The primary, then the backup when it is set and differs from the primary byte for byte.
  std::vector<std::string> baseURLs() const;
};

// One attempt against one full URL with the agent's headers: Content-Type
// "application/json" only with a body, "Authorization: Bearer <key>" only
// with a key. No other header is set.
Result<HttpReply> coreRequest(const HttpClient& client, std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, const std::string& apiKey);

// Sends the request to the primary base URL and, only when that attempt got
// no HTTP reply at all, the same request (body resent whole) to the backup.
// Returns the first reply of any status, or the last attempt's error. The
// full URL is the base URL and the path concatenated as they are.
Result<HttpReply> requestWithFallback(const HttpClient& client, const ControlPlaneSettings& settings,
                                      std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body);

}  // namespace tarvek
