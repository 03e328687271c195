/*
 * Tests getPublicIP, which asks an echo URL for the caller's address and otherwise falls back to
 * firstLocalIPv4 over a listed set of interfaces. echoAt builds options that point at local fake
 * servers and inject an interface lister, so only the last test depends on the machine. Cases pin
 * that only a 200 whose trimmed body is exactly one address is accepted. Truncated bodies and
 * refused, malformed or silent echoes fall back to the first non-loopback IPv4, or 127.0.0.1.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>

#include "host/probes.h"
#include "host_test_util.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::iface;
using testing::listerOf;

// Only the URL, proxy and lister are set; other fields keep their defaults, such as the timeout
// checked below.
PublicIPOptions echoAt(std::string url, InterfaceLister lister) {
  PublicIPOptions o;
  o.echoURL = std::move(url);
  o.proxy = {};
  o.listInterfaces = std::move(lister);
  return o;
}

const InterfaceLister kHostWithAddress = listerOf({iface("lo", "127.0.0.1"), iface("eth0", "192.0.2.2")});

// Blanks around the body are trimmed and the rest must parse as a whole address. IPv6 keeps its
// case as written; the NUL row passes 13 bytes so the NUL and "x" reach the body.
TEST(PublicIP, OnlyAWholeAddressIn200IsBelieved) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4 trimmed", 200, " 203.0.113.7\n", "203.0.113.7"},
      {"IPv6 as written", 200, "\t2001:DB8::7\r\n", "2001:DB8::7"},
      {"error page", 500, "<html><body>Internal Server Error</html>", "192.0.2.2"},
      {"address with an error status", 500, "203.0.113.7", "192.0.2.2"},
      {"rate limited", 429, "203.0.113.7\n", "192.0.2.2"},
      {"empty body", 200, "", "192.0.2.2"},
      {"blank body", 200, " \n", "192.0.2.2"},
      {"prose around the address", 200, "your ip: 203.0.113.7", "192.0.2.2"},
      {"JSON", 200, "{\"ip\":\"203.0.113.7\"}", "192.0.2.2"},
      {"octet out of range", 200, "203.0.113.256", "192.0.2.2"},
      {"short form", 200, "203.113.7", "192.0.2.2"},
      {"NUL inside", 200, std::string("203.0.113.7\0x", 13), "192.0.2.2"},
  };
  testing::FakeHttpServer echo;
  for (const auto& c : cases) {
    echo.reply(c.status, c.body, "text/plain");
    EXPECT_EQ(getPublicIP(echoAt(echo.url() + "/", kHostWithAddress)), c.want) << c.name;
  }
  // Requests accumulate over all rows; the first must be a GET of the URL's path.
  auto requests = echo.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
}

TEST(PublicIP, BodyCutShortIsNoAddress) {
  // "203.0.113.12" announced, "203.0.113.1" delivered: a plausible but wrong address.
  testing::RawTcpServer echo({"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n203.0.113.1"});
  EXPECT_EQ(getPublicIP(echoAt(echo.url() + "/", kHostWithAddress)), "192.0.2.2");
}

TEST(PublicIP, UnreachableEchoFallsBackToInterfaces) {
  testing::RefusedPort refusedPort;
  const std::string refused = refusedPort.url() + "/";
  EXPECT_EQ(getPublicIP(echoAt(refused, kHostWithAddress)), "192.0.2.2");
  // With the lister failing, the fallback is 127.0.0.1.
  EXPECT_EQ(getPublicIP(echoAt(refused, testing::failingLister())), "127.0.0.1");
  EXPECT_EQ(getPublicIP(echoAt("not a url", kHostWithAddress)), "192.0.2.2");
}

TEST(PublicIP, SilentEchoCostsOneTimeLimit) {
  testing::RawTcpServer echo({.hang = true});
  auto options = echoAt(echo.url() + "/", kHostWithAddress);
  ASSERT_EQ(options.timeout, 5s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getPublicIP(options), "192.0.2.2");
  // 9 s is below two timeouts, so the whole call may wait out the limit only once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(FirstLocalIPv4, Cases) {
  using testing::iface;
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> list;
    std::string want;
  };
  const Case cases[] = {
      {"only loopback and IPv6", {iface("lo", "127.0.0.1"), iface("lo", "::1"), iface("eth0", "fe80::1"),
                                  iface("eth0", "2001:db8::5")}, "127.0.0.1"},
      {"first IPv4 in system order", {iface("eth0", "2001:db8::1"), iface("eth1", "10.0.0.5"),
                                      iface("eth2", "192.0.2.9")}, "10.0.0.5"},
      {"any 127/8 is loopback", {iface("lo", "127.5.5.5"), iface("eth0", "198.51.100.1")}, "198.51.100.1"},
      {"IPv4-mapped has an IPv4 form", {iface("eth0", "::ffff:198.51.100.4")}, "198.51.100.4"},
      {"IPv4-mapped loopback is loopback", {iface("eth0", "::ffff:127.0.0.1")}, "127.0.0.1"},
      {"nothing listed", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLocalIPv4(c.list), c.want) << c.name;
}

// Without an echo, the address is the first non-loopback IPv4 the kernel lists.
TEST(PublicIPOnThisMachine, FallbackMatchesGetifaddrs) {
  std::string want = "127.0.0.1";
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Only IPv4 entries with both address and netmask are considered, in kernel order.
    if (!it->ifa_addr || !it->ifa_netmask || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).starts_with("127.")) continue;
    want = text;
    break;
  }
  ::freeifaddrs(list);
  // Default options list the real interfaces; the refused port forces the fallback path.
  PublicIPOptions options;
  testing::RefusedPort refused;
  options.echoURL = refused.url() + "/";
  EXPECT_EQ(getPublicIP(options), want);
}

}  // namespace
}  // namespace tarvek
