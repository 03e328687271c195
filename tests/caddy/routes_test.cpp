/*
 * Tests collectCaddyRoutes, which fetches the routes of the Caddy server named srv0 from an admin
 * endpoint, and decodeCaddyRoutes, which turns such a route list into host and target pairs. One
 * test loads a configuration into a real Caddy process and reads it back. The others use a fake
 * HTTP server, a refused port, a silent TCP listener and bodies decoded directly. As the
 * expectations show, every host in a route's matchers gives one pair, with a target taken from the
 * route's handlers or left empty. A reply or body of the wrong shape gives no value at all, while
 * a well-formed list with no hosts gives an empty one.
 */
#include "caddy/routes.h"

#include <gtest/gtest.h>

#include "caddy_process.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using testing::CaddyProcess;
using testing::FakeHttpServer;
using testing::RawTcpServer;
using Routes = std::vector<CaddyRoute>;
using namespace std::chrono_literals;

TEST(CaddyRoutes, RealCaddyServerRoutes) {
  CaddyProcess caddy;
  ASSERT_TRUE(caddy.running()) << caddy.startError();
  // The a.example subroute lists two upstreams and only the first dial is expected, while
  // b.example's top-level proxy gives the literal reverse_proxy. The file_server of static.example
  // leaves the target empty, c.example and d.example share one route so both get its dial, and the
  // final route has no matcher, so it adds no pair.
  const std::string apps = R"({"http":{"servers":{"srv0":{"listen":["127.0.0.1:0"],"automatic_https":{"disable":true},"routes":[
    {"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[
        {"handler":"reverse_proxy","upstreams":[{"dial":"10.0.0.1:8069"},{"dial":"10.0.0.2:8069"}]}]}]}],"terminal":true},
    {"match":[{"host":["b.example"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:9000"}]}]},
    {"match":[{"host":["static.example"]}],"handle":[{"handler":"file_server","root":"/tmp"}]},
    {"match":[{"host":["c.example","d.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[
        {"handler":"reverse_proxy","upstreams":[{"dial":"odoo_c:8069"}]}]}]}]},
    {"handle":[{"handler":"static_response","body":"fallback"}]}
  ]}}}})";
  ASSERT_EQ(caddy.load(apps), 200);
  auto routes = collectCaddyRoutes(caddy.adminURL());
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(*routes, (Routes{{"a.example", "10.0.0.1:8069"},
                             {"b.example", "reverse_proxy"},
                             {"static.example", ""},
                             {"c.example", "odoo_c:8069"},
                             {"d.example", "odoo_c:8069"}}));

  // No server named srv0: Caddy answers 404, which gives nothing.
  ASSERT_EQ(caddy.load(R"({"http":{"servers":{"other":{"listen":["127.0.0.1:0"]}}}})"),
            200);
  EXPECT_FALSE(collectCaddyRoutes(caddy.adminURL()).has_value());
}

// Only a 200 status counts, so even 201 with a valid list is dropped. A JSON null body counts as
// no routes, while a matcher list written as an object, a refused connection or text that is not a
// URL each give no value.
TEST(CaddyRoutes, UnusableRepliesGiveNothing) {
  FakeHttpServer server;
  server.reply(404, R"({"error":"unknown object key"})");
  EXPECT_FALSE(collectCaddyRoutes(server.url()).has_value());
  server.reply(201, R"([{"match":[{"host":["x"]}]}])");
  EXPECT_FALSE(collectCaddyRoutes(server.url()).has_value());
  server.reply(200, "null");
  EXPECT_EQ(collectCaddyRoutes(server.url()), Routes{});
  server.reply(200, R"([{"match":{"host":["x"]}}])");
  EXPECT_FALSE(collectCaddyRoutes(server.url()).has_value());
  testing::RefusedPort refused;
  EXPECT_FALSE(collectCaddyRoutes(refused.url()).has_value());
  EXPECT_FALSE(collectCaddyRoutes("not a url").has_value());
}

TEST(CaddyRoutes, PathJoinedByPlainConcatenation) {
  FakeHttpServer server;
  server.reply(200, "[]");
  // The trailing slash of the admin URL is kept, so the request target starts with two slashes:
  // the path is appended without normalising.
  EXPECT_EQ(collectCaddyRoutes(server.url() + "/"), Routes{});
  EXPECT_EQ(server.requests().at(0).target, "//config/apps/http/servers/srv0/routes");
}

TEST(CaddyRoutes, SilentAdminCostsTheThreeSecondLimit) {
  RawTcpServer silent({.hang = true});
  auto start = std::chrono::steady_clock::now();
  // The listener accepts but never answers, so the call must give up on its own; the ten-second
  // bound is loose so that only a hang, not a slow machine, fails the test.
  EXPECT_FALSE(collectCaddyRoutes(silent.url()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CaddyRoutes, Walk) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<Routes> want;
  };
  // sub carries the dial n:1 inside a subroute, and top is a reverse_proxy at the route's own
  // level whose dial is never reported. The two orders below show that the later handler in a
  // route decides the target, and a nested target is the first dial of the last nested
  // reverse_proxy that lists upstreams.
  const std::string sub = R"({"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"n:1"}]}]}]})";
  const std::string top = R"({"handler":"reverse_proxy","upstreams":[{"dial":"ignored:1"}]})";
  const std::string topThenSub = R"([{"match":[{"host":["h"]}],"handle":[)" + top + "," + sub + "]}]";
  const std::string subThenTop = R"([{"match":[{"host":["h"]}],"handle":[)" + sub + "," + top + "]}]";
  // Object keys match in any case but handler names only exactly, and text after the list is not
  // read. A wrong type is refused for host, dial, handler and routes on any handler, but not for
  // top-level upstreams.
  const Case cases[] = {
      {"top then subroute takes the nested dial", topThenSub.c_str(), Routes{{"h", "n:1"}}},
      {"subroute then top takes reverse_proxy", subThenTop.c_str(), Routes{{"h", "reverse_proxy"}}},
      {"last nested proxy wins, empty upstreams change nothing",
       R"([{"match":[{"host":["h"]}],"handle":[{"handler":"subroute","routes":[
          {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"first:1"}]}]},
          {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"second:1"}]},{"handler":"reverse_proxy","upstreams":[]}]}]}]}])",
       Routes{{"h", "second:1"}}},
      {"nested non-proxy handler ignored",
       R"([{"match":[{"host":["h"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"file_server","upstreams":[{"dial":"x:1"}]}]}]}]}])",
       Routes{{"h", ""}}},
      {"handler names are case-sensitive", R"([{"match":[{"host":["h"]}],"handle":[{"handler":"Reverse_Proxy"}]}])", Routes{{"h", ""}}},
      {"keys match without regard to case", R"([{"MATCH":[{"Host":["h"]}],"Handle":[{"HANDLER":"reverse_proxy"}]}])",
       Routes{{"h", "reverse_proxy"}}},
      {"several matcher sets in order", R"([{"match":[{"host":["a","b"]},{"path":["/x"]},{"host":["c"]}]}])",
       Routes{{"a", ""}, {"b", ""}, {"c", ""}}},
      {"no hosts gives an empty list", R"([{"handle":[]},{"match":[{"path":["/"]}]}])", Routes{}},
      {"trailing text after the value is not read", R"([{"match":[{"host":["h"]}]}] trailing)", Routes{{"h", ""}}},
      {"top-level upstreams are not part of the shape",
       R"([{"match":[{"host":["h"]}],"handle":[{"handler":"reverse_proxy","upstreams":"x"}]}])", Routes{{"h", "reverse_proxy"}}},
      {"host of the wrong kind", R"([{"match":[{"host":[1]}]}])", std::nullopt},
      {"dial of the wrong kind", R"([{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":5}]}]}]}]}])", std::nullopt},
      {"routes of the wrong kind on any handler", R"([{"handle":[{"handler":"file_server","routes":{}}]}])", std::nullopt},
      {"handler name of the wrong kind", R"([{"handle":[{"handler":true}]}])", std::nullopt},
      {"object instead of list", R"({"routes":[]})", std::nullopt},
      {"route that is a number", "[1]", std::nullopt},
      {"malformed", R"([{"match":)", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCaddyRoutes(c.body), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvek
