#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "core/http.h"

namespace tarvek {

// The node's location as the geolocation services see its public address.
struct GeoInfo {
  std::string Region;       // state or province
  std::string City;
  std::string Country;
  std::string CountryCode;  // empty when only the third reply shape answered
  double Latitude = 0;
  double Longitude = 0;
  bool operator==(const GeoInfo&) const = default;
};

// The region reported when no service answered usably.
inline constexpr char kUnknownRegion[] = "UNK";
// The AGENT_REGION value that asks for detection, like an empty one.
inline constexpr char kAutoRegion[] = "auto";

// A reply accepted by one of the three shapes: the location it gives and the
// country text the region is derived from.
struct GeoReply {
  GeoInfo info;
  std::string countryKey;
};

// Tries the body against shape A ("country_code", "latitude", ...), then B
// ("countryCode", "lat", ...), then C ("country", "loc"). A shape accepts a
// body that is exactly one JSON value fitting it, with its key field set.
std::optional<GeoReply> parseGeoReply(std::string_view body);

struct Coordinates {
  double latitude = 0;
  double longitude = 0;
};

// "lat,lon" as the third service writes it; anything but two parts gives
// zeros, and a part that is no finite decimal number gives 0.
Coordinates parseLoc(std::string_view loc);

// "BR", "EU" or "US" for the countries of those regions, otherwise the code
// itself; upper-cased with the simple Unicode mapping first.
std::string regionFromCountry(std::string_view countryCode);

struct GeoLocatorOptions {
  // Asked in this order; each answers about the address the request comes from.
  std::vector<std::string> serviceURLs = {build::kGeoURL1, build::kGeoURL2, build::kGeoURL3};
  std::chrono::milliseconds timeout{5000};  // per request
  size_t maxReplyBytes = 64 * 1024;          // a longer reply is a failed request
  ProxySettings proxy = ProxySettings::fromEnvironment();
};

// The region and location caches of one agent loop. Detection runs at most
// once per object: a result, even "UNK", is kept for the life of the process.
// Not thread-safe; the loop that owns it is its only user.
class GeoLocator {
 public:
  explicit GeoLocator(GeoLocatorOptions options = {});

  // The operator's AGENT_REGION unchanged unless it is empty or "auto";
  // otherwise the detected region, detecting on first use.
  std::string getRegion(std::string_view agentRegion);

  // Asks the services in order and fills the caches from the first accepted
  // reply; the region becomes "UNK" when none is accepted.
  void detectGeoRemote();

  // The location found by detection; empty texts and zeros until then.
  const GeoInfo& geoInfo() const { return geo_; }

 private:
  GeoLocatorOptions options_;
  std::string region_;
  GeoInfo geo_;
};

}  // namespace tarvek
