#include "host/probes.h"

namespace tarvek {

std::optional<std::string> publicIPFromEcho(const HttpReply& reply) {
  // A body cut short could still look like an address (a digit missing from
  // the last octet), so only a whole 200 body is believed.
  if (reply.status != 200 || reply.bodyError) return std::nullopt;
  std::string_view text = trimSpace(reply.body);
  if (!parseIPAddress(text)) return std::nullopt;
  return std::string(text);
}

std::string firstLocalIPv4(const std::vector<InterfaceAddress>& addresses) {
  for (const InterfaceAddress& a : addresses) {
    if (isLoopback(a.ip)) continue;
    if (auto text = ipv4Text(a.ip)) return *text;
  }
  return kPublicIPFallback;
}

std::string getPublicIP(const PublicIPOptions& options) {
  HttpClientOptions http;
  http.timeout = options.timeout;
  http.maxBodyBytes = options.maxReplyBytes;
  http.proxy = options.proxy;
  HttpClient client(std::move(http));
  auto reply = client.send({"GET", options.echoURL, {}, std::nullopt});
  if (reply.ok()) {
    if (auto ip = publicIPFromEcho(reply.value())) return *ip;
  }
  if (!options.listInterfaces) return kPublicIPFallback;
  auto addresses = options.listInterfaces();
  if (!addresses) return kPublicIPFallback;
  return firstLocalIPv4(*addresses);
}

}  // namespace tarvek
