/*
 * Tests four things: the country-to-region table, single code point upper-casing, parsing of
 * "lat,lon" strings, and parsing of geolocation JSON replies in three shapes. GeoLocator only asks
 * services when the region setting is empty or exactly "auto". It then tries its service URLs in
 * order, keeps the first usable reply and never asks again. FakeServices gives three loopback HTTP
 * servers whose URLs end in different paths, so each test can see which service was asked and with
 * which target. A fuzz loop mutates replies and feeds random bytes to show that any reply that is
 * accepted keeps a country key and finite coordinates.
 */
#include "host/geo.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cmath>
#include <random>

#include "host/upper_case.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;

TEST(RegionFromCountry, TableOfThirtyFiveCodes) {
  // The rows hold 10 + 22 + 3 codes. The count check at the end makes a dropped row fail the test.
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"BR", {"AR", "BO", "BR", "CL", "CO", "EC", "PE", "PY", "UY", "VE"}},
      {"EU", {"AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "GR",
              "HU", "IE", "IT", "NL", "NO", "PL", "PT", "RO", "RU", "SE", "UA"}},
      {"US", {"CA", "MX", "US"}},
  };
  size_t count = 0;
  for (const auto& [region, codes] : rows) {
    for (const auto& code : codes) {
      EXPECT_EQ(regionFromCountry(code), region) << code;
      std::string lower = code;
      // Subtracting 'A' and adding 'a' lowers each byte, which works because every code here is
      // two ASCII capitals.
      for (auto& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
      // Lower-case input must map to the same region as upper-case input.
      EXPECT_EQ(regionFromCountry(lower), region) << lower;
      ++count;
    }
  }
  EXPECT_EQ(count, 35u);
}

TEST(RegionFromCountry, OtherCodesAreThemselvesUpperCased) {
  // Codes that are not in the table come back upper-cased, with no trimming and no length check.
  // Non-ASCII letters are upper-cased one code point at a time, so some of them land on codes that
  // are in the table.
  const std::pair<std::string, std::string> cases[] = {
      {"jp", "JP"},
      {"Za", "ZA"},
      {"USA", "USA"},           // not two bytes
      {"br ", "BR "},           // not trimmed
      {"", ""},
      {"\xC4\xB1t", "EU"},      // dotless ı upper-cases to I: "IT"
      {"\xC5\xBF" "e", "EU"},   // long ſ upper-cases to S: "SE"
      {"\xC3\x9F", "\xC3\x9F"}, // ß has no one-character upper case
      {"\xEF\xBD\x82\xEF\xBD\x92", "\xEF\xBC\xA2\xEF\xBC\xB2"},  // full-width br: upper-cased, not in the table
      {"\xC3\xA9s", "\xC3\x89S"},
      {"b\xFF", "B\xFF"},       // a byte outside UTF-8 stays as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(regionFromCountry(in), want) << in;
}

// The simple mapping: one code point in, one out.
TEST(SimpleUpperCase, OneCodePointInOneOut) {
  // The cases include characters with no upper case, which come back unchanged, and one character
  // beyond the 16-bit range.
  const std::pair<char32_t, char32_t> cases[] = {
      {U'a', U'A'}, {U'\u00e9', U'\u00c9'}, {U'\u00df', U'\u00df'}, {U'\u01c6', U'\u01c4'}, {U'\u01c5', U'\u01c4'},
      {U'\u00b5', U'\u039c'}, {U'\u0131', U'I'}, {U'\U00010428', U'\U00010400'}, {U'1', U'1'}, {U'\u4e2d', U'\u4e2d'},
  };
  for (const auto& [in, want] : cases) {
    // The input is printed in hex, so a failing case names its code point.
    EXPECT_EQ(simpleUpperCase(in), want) << std::hex << static_cast<uint32_t>(in);
  }
}

TEST(ParseLoc, Cases) {
  struct Case {
    const char* loc;
    double lat, lon;
  };
  // The string must split into exactly two parts. Each part must parse as a whole finite decimal
  // number, or it becomes 0 while the other part keeps its value. For example, "7,12.5x" gives 7
  // and 0, and "0x10,1" gives 0 and 1. Blanks around a part and a leading '+' are accepted.
  const Case cases[] = {
      {"35.6895,139.6917", 35.6895, 139.6917},
      {" -23.5505 ,\t-46.6333 ", -23.5505, -46.6333},
      {"+1.5,2", 1.5, 2},
      {"1,2,3", 0, 0},
      {"", 0, 0},
      {"12.5", 0, 0},
      {"abc,7", 0, 7},
      {"7,12.5x", 7, 0},
      {"nan,inf", 0, 0},
      {"-inf,1e999", 0, 0},
      {"0x10,1", 0, 1},
      {",", 0, 0},
  };
  for (const auto& c : cases) {
    Coordinates got = parseLoc(c.loc);
    EXPECT_EQ(got.latitude, c.lat) << c.loc;
    EXPECT_EQ(got.longitude, c.lon) << c.loc;
  }
}

// Shape A carries country_code, latitude and longitude.
const std::string kShapeA =
    R"({"ip":"203.0.113.7","success":true,"country":"Brazil","country_code":"BR","region":"São Paulo",)"
    R"("city":"Campinas","latitude":-22.9056,"longitude":-47.0608})";
// Shape B carries countryCode, regionName, lat and lon.
const std::string kShapeB =
    R"({"status":"success","country":"Germany","countryCode":"DE","region":"HE","regionName":"Hesse",)"
    R"("city":"Frankfurt am Main","lat":50.1109,"lon":8.6821,"query":"203.0.113.7"})";
// Shape C has only "country" and a combined "loc" string, so CountryCode stays empty.
const std::string kShapeC =
    R"({"ip":"203.0.113.7","city":"Tokyo","region":"Tokyo","country":"JP","loc":"35.6895,139.6917","org":"AS0"})";

TEST(ParseGeoReply, ShapesTriedInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<GeoReply> want;
  };
  // GeoInfo holds region, city, country, country code, latitude and longitude, in that order. Keys
  // match without regard to case. For example, COUNTRY_CODE "us" gives both the code and the key
  // "us". A member of the wrong kind in shape A sends the parse on to shape C, keyed by "country".
  // The body must be exactly one JSON object, with optional blanks around it. Key fields that are
  // empty give nullopt.
  const Case cases[] = {
      {"shape A", kShapeA, GeoReply{{"São Paulo", "Campinas", "Brazil", "BR", -22.9056, -47.0608}, "BR"}},
      {"shape B", kShapeB, GeoReply{{"Hesse", "Frankfurt am Main", "Germany", "DE", 50.1109, 8.6821}, "DE"}},
      {"shape C", kShapeC, GeoReply{{"Tokyo", "Tokyo", "JP", "", 35.6895, 139.6917}, "JP"}},
      {"shape C, three-part loc", R"({"country":"JP","loc":"1,2,3"})", GeoReply{{"", "", "JP", "", 0, 0}, "JP"}},
      {"shape C, empty loc", R"({"country":"JP","loc":""})", GeoReply{{"", "", "JP", "", 0, 0}, "JP"}},
      {"country without code is shape C", R"({"country":"br","city":"Recife","latitude":-8.05})",
       GeoReply{{"", "Recife", "br", "", 0, 0}, "br"}},
      {"wrong kind in A falls to C", R"({"country_code":"BR","country":"Brazil","latitude":"-23.5"})",
       GeoReply{{"", "", "Brazil", "", 0, 0}, "Brazil"}},
      {"keys matched without case", R"({"COUNTRY_CODE":"us","City":"Austin","LATITUDE":30.25})",
       GeoReply{{"", "Austin", "", "us", 30.25, 0}, "us"}},
      {"camel-case fields matched in lower case", R"({"countrycode":"DE","country":"Germany","regionname":"Hesse"})",
       GeoReply{{"Hesse", "", "Germany", "DE", 0, 0}, "DE"}},
      {"camel-case fields matched in upper case", R"({"COUNTRYCODE":"DE","REGIONNAME":"Hesse","LAT":1.5})",
       GeoReply{{"Hesse", "", "", "DE", 1.5, 0}, "DE"}},
      {"a number out of range in an unknown member", R"({"country_code":"BR","as":1e400})",
       GeoReply{{"", "", "", "BR", 0, 0}, "BR"}},
      {"null leaves a field empty", R"({"country_code":"PT","latitude":null,"city":null})",
       GeoReply{{"", "", "", "PT", 0, 0}, "PT"}},
      {"blanks around the value", "\n  " + kShapeB + " \r\n", GeoReply{{"Hesse", "Frankfurt am Main", "Germany", "DE", 50.1109, 8.6821}, "DE"}},
      {"valid JSON then text", kShapeA + " thanks", std::nullopt},
      {"two JSON values", kShapeC + kShapeC, std::nullopt},
      {"empty key fields", R"({"country_code":"","countryCode":"","country":""})", std::nullopt},
      {"wrong kind of key field", R"({"country":7})", std::nullopt},
      {"rate-limit message", R"({"success":false,"message":"You've hit the monthly limit"})", std::nullopt},
      {"HTML error page", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
      {"array", R"([{"country_code":"BR"}])", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut short", kShapeA.substr(0, 60), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseGeoReply(c.body);
    // ASSERT stops this case before c.want is dereferenced when exactly one of the two is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->info, c.want->info) << c.name;
    EXPECT_EQ(got->countryKey, c.want->countryKey) << c.name;
  }
}

TEST(ParseGeoReply, AnyBytesAreAcceptedOrPassedOver) {
  // A fixed seed makes any failing body reproducible.
  std::mt19937 rng(7);
  const std::string seeds[] = {kShapeA, kShapeB, kShapeC, R"({"country_code":"BR","latitude":1e999})",
                               R"({"country":"X","loc":"1e308,-1e309"})"};
  for (int i = 0; i < 4000; ++i) {
    // The seeds include out-of-range numbers, so replies that would carry infinity are exercised
    // too.
    std::string body = seeds[static_cast<size_t>(i) % std::size(seeds)];
    // Every third body is 0 to 63 random bytes. The others are a seed with one to four bytes
    // overwritten.
    if (i % 3 == 0) {
      body.assign(rng() % 64, '\0');
      for (auto& ch : body) ch = static_cast<char>(rng());
    } else {
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0 && !body.empty(); --flips) {
        body[rng() % body.size()] = static_cast<char>(rng());
      }
    }
    auto got = parseGeoReply(body);
    if (!got) continue;
    // Any reply that is accepted must carry a country key.
    EXPECT_FALSE(got->countryKey.empty());
    // The heartbeat cannot carry a non-finite number.
    EXPECT_TRUE(std::isfinite(got->info.Latitude) && std::isfinite(got->info.Longitude)) << body;
  }
}

// Three loopback services standing in for the public ones.
struct FakeServices {
  testing::FakeHttpServer first, second, third;

  GeoLocatorOptions options() const {
    GeoLocatorOptions o;
    // Each URL ends in a different path, so the request target shows which service was asked.
    o.serviceURLs = {first.url() + "/", second.url() + "/json/", third.url() + "/json"};
    o.proxy = {};
    return o;
  }
  // The sum of the requests made to all three servers.
  size_t requests() const { return first.requestCount() + second.requestCount() + third.requestCount(); }
};

std::string refusedURL() {
  // static: one refused port is created on first use and shared by every caller.
  static const testing::RefusedPort refused;
  return refused.url() + "/";
}

TEST(GeoLocator, OperatorRegionIsReturnedUnchangedWithoutAsking) {
  FakeServices services;
  services.first.reply(200, kShapeA);
  GeoLocator geo(services.options());
  // Any setting other than an empty string or exactly "auto" is returned unchanged, even " Auto",
  // "AUTO" and "UNK".
  for (const char* region : {"sa-east", " Auto", "AUTO", "auto ", "UNK"}) EXPECT_EQ(geo.getRegion(region), region);
  // No service is contacted, and geoInfo stays at its default.
  EXPECT_EQ(services.requests(), 0u);
  EXPECT_EQ(geo.geoInfo(), GeoInfo{});
}

TEST(GeoLocator, AutoAndEmptyDetectOnceAndKeepTheResult) {
  for (const char* setting : {"", "auto"}) {
    FakeServices services;
    services.first.reply(200, kShapeA);
    GeoLocator geo(services.options());
    // The key "BR" maps to the region "BR" through the table.
    EXPECT_EQ(geo.getRegion(setting), "BR") << setting;
    EXPECT_EQ(geo.geoInfo(), (GeoInfo{"São Paulo", "Campinas", "Brazil", "BR", -22.9056, -47.0608}));
    // The second call uses the cached result, so the count stays at one.
    EXPECT_EQ(geo.getRegion(setting), "BR");
    EXPECT_EQ(services.first.requestCount(), 1u);
    EXPECT_EQ(services.requests(), 1u);
    auto request = services.first.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/");
    // The request is a plain GET of the URL's path with no Authorization header.
    EXPECT_FALSE(request.hasHeader("Authorization"));
  }
}

TEST(GeoLocator, UnreachableFirstServiceThenSecondAnswers) {
  FakeServices services;
  services.second.reply(200, kShapeB);
  auto options = services.options();
  // The refused first URL makes the locator move on to the second service.
  options.serviceURLs[0] = refusedURL();
  GeoLocator geo(options);
  // The second service replies "DE", which maps to "EU".
  EXPECT_EQ(geo.getRegion(""), "EU");
  EXPECT_EQ(geo.geoInfo(), (GeoInfo{"Hesse", "Frankfurt am Main", "Germany", "DE", 50.1109, 8.6821}));
  ASSERT_EQ(services.second.requestCount(), 1u);
  EXPECT_EQ(services.second.requests()[0].target, "/json/");
  // The third service is not asked once a usable reply has arrived.
  EXPECT_EQ(services.third.requestCount(), 0u);
}

TEST(GeoLocator, ErrorStatusWithUsableBodyIsAccepted) {
  for (int status : {429, 500}) {
    FakeServices services;
    // The status is ignored as long as the body parses.
    services.first.reply(status, kShapeC);
    GeoLocator geo(services.options());
    // "JP" is not in the table, so it comes back upper-cased as itself.
    EXPECT_EQ(geo.getRegion(""), "JP") << status;
    EXPECT_EQ(geo.geoInfo().CountryCode, "");
    EXPECT_EQ(services.second.requestCount(), 0u);
  }
}

TEST(GeoLocator, UnusableRepliesArePassedOverToTheThirdShape) {
  FakeServices services;
  // Each service gives an unusable reply except the third. The first sends a failure message, the
  // second sends valid JSON followed by text.
  services.first.reply(429, R"({"success":false,"message":"rate limited"})");
  services.second.reply(200, kShapeB + "\ntrailing text");
  services.third.reply(200, R"({"country":"za","region":"Gauteng","city":"Johannesburg","loc":" -26.2 , 28.04 "})");
  GeoLocator geo(services.options());
  // The key "za" is upper-cased to "ZA", while geoInfo keeps the country as it was sent.
  EXPECT_EQ(geo.getRegion(""), "ZA");
  EXPECT_EQ(geo.geoInfo(), (GeoInfo{"Gauteng", "Johannesburg", "za", "", -26.2, 28.04}));
  EXPECT_EQ(services.third.requests()[0].target, "/json");
}

TEST(GeoLocator, NothingUsableIsUnknownAndNeverRetried) {
  FakeServices services;
  services.first.reply(500, "<html>Internal Server Error</html>", "text/html");
  services.second.reply(200, "[]");
  services.third.reply(200, R"({"country":""})");
  GeoLocator geo(services.options());
  // All three replies are unusable, so the result is "UNK".
  EXPECT_EQ(geo.getRegion("auto"), "UNK");
  // The failure is cached as well: the next call sends no further requests, so the total stays at
  // three.
  EXPECT_EQ(geo.getRegion(""), "UNK");
  EXPECT_EQ(services.requests(), 3u);
  EXPECT_EQ(geo.geoInfo(), GeoInfo{});

  auto options = services.options();
  options.serviceURLs = {refusedURL(), refusedURL(), refusedURL()};
  GeoLocator offline(options);
  // Services that all refuse the connection also give "UNK" and an empty GeoInfo.
  EXPECT_EQ(offline.getRegion(""), "UNK");
  EXPECT_EQ(offline.geoInfo(), GeoInfo{});
}

TEST(GeoLocator, SilentServiceCostsOneTimeLimit) {
  FakeServices services;
  services.second.reply(200, kShapeB);
  testing::RawTcpServer silent({.hang = true});
  auto options = services.options();
  // The default time limit is five seconds.
  ASSERT_EQ(options.timeout, 5s);
  options.serviceURLs[0] = silent.url() + "/";
  GeoLocator geo(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(geo.getRegion(""), "EU");
  // Under 9 s means the hanging service cost one time limit and the second service then answered
  // at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  // This confirms the silent service really received the connection it then left unanswered.
  EXPECT_TRUE(silent.waitForConnections(1, 0ms));
}

}  // namespace
}  // namespace tarvek
