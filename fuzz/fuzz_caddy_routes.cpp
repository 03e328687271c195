// Any bytes as Caddy's reply to the route listing give a route list or
// nothing, without a crash; whatever is decoded goes into the metrics body and
// comes back out of it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "caddy/routes.h"
#include "core/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto routes = tarvek::decodeCaddyRoutes(body);
  if (!routes) return 0;
  tarvek::DetailedMetrics m;
  m.CaddyRoutes = routes;
  auto encoded = tarvek::encodeDetailedMetrics(m);
  if (!encoded) std::abort();
  auto doc = nlohmann::json::parse(*encoded, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) std::abort();
  if (routes->empty()) {
    if (doc.contains("caddy_routes")) std::abort();
    return 0;
  }
  const auto& list = doc["caddy_routes"];
  if (!list.is_array() || list.size() != routes->size()) std::abort();
  for (size_t i = 0; i < routes->size(); ++i) {
    if (list[i].value("domain", std::string("\x01")) != (*routes)[i].Domain ||
        list[i].value("upstream", std::string("\x01")) != (*routes)[i].Upstream) {
      std::abort();
    }
  }
  return 0;
}
