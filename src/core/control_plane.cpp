/*
 * Builds control-plane requests from the configured base URLs and API key, and sends them with one
 * fallback. requestWithFallback tries the base URLs in order. It returns the first attempt that
 * produced any HTTP reply, and otherwise the error of the last attempt.
 */
#include "core/control_plane.h"

namespace tarvek {

ControlPlaneSettings ControlPlaneSettings::fromConfig(const Config& config) {
  return ControlPlaneSettings{config.controlPlaneURL, config.controlPlaneBackupURL, config.apiKey};
}

std::vector<std::string> ControlPlaneSettings::baseURLs() const {
  std::vector<std::string> urls{primaryURL};
  // An empty backup, or one equal to the primary, adds no second attempt.
  if (!backupURL.empty() && backupURL != primaryURL) urls.push_back(backupURL);
  return urls;
}

Result<HttpReply> coreRequest(const HttpClient& client, std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, const std::string& apiKey) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (!apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + apiKey);
  request.body = body;
  return client.send(request);
}

Result<HttpReply> requestWithFallback(const HttpClient& client, const ControlPlaneSettings& settings,
                                      std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body) {
  std::optional<Error> last;
  for (const std::string& base : settings.baseURLs()) {
    Result<HttpReply> reply = coreRequest(client, method, base + std::string(path), body, settings.apiKey);
    if (reply.ok()) return reply;
    last = reply.error();
  }
  // last is always set here: baseURLs holds at least the primary, so at least one attempt has
  // failed.
  return *last;
}

}  // namespace tarvek
