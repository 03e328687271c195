/*
 * Works out the capability names for the heartbeat from tests on the host: files present under the
 * host root, a reply from the Caddy admin interface, a non-rotational block device and a
 * non-loopback IPv6 address. A test that cannot be run counts as not met, and names are appended
 * in the fixed order of the header's list.
 */
#include "host/capabilities.h"

#include <dirent.h>

#include <algorithm>

#include "core/config.h"
#include "core/http.h"

namespace tarvek {
namespace {

// A queue/rotational file holds one digit and a newline.
constexpr size_t kMaxRotationalBytes = 4096;

bool hasSolidStateDisk(const HostPaths& paths) {
  const std::string blockDir = paths.path("/sys/block");
  DIR* dir = ::opendir(blockDir.c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting reads the devices in name order on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto content = readHostFile(blockDir + "/" + name + "/queue/rotational", kMaxRotationalBytes);
    // The file holds a digit and a newline, so "0\n" trims to "0", which means not rotational.
    if (content && trimSpace(*content) == "0") return true;
  }
  return false;
}

bool hasIPv6(const InterfaceLister& list) {
  // An empty lister or a failed listing both count as no IPv6.
  if (!list) return false;
  auto addresses = list();
  if (!addresses) return false;
  return std::any_of(addresses->begin(), addresses->end(),
                     [](const InterfaceAddress& a) { return !isLoopback(a.ip) && isTrueIPv6(a.ip); });
}

}  // namespace

bool httpAnswers(const std::string& url) {
  HttpClientOptions http;
  http.timeout = kCaddyPresenceTimeout;
  // A redirect is already a reply; following it could only turn presence into a failure.
  http.maxRedirects = 0;
  http.maxBodyBytes = kCaddyReplyLimit;
  HttpClient client(std::move(http));
  auto reply = client.send({"GET", url, {}, std::nullopt});
  return reply.ok() && !reply->bodyTooLarge;
}

std::vector<std::string> getCapabilities(const CapabilityOptions& options) {
  const HostPaths& paths = options.paths;
  std::vector<std::string> caps;
  if (pathExists(paths.path("/var/run/docker.sock"))) caps.emplace_back(kCapabilityDocker);

  // Plain concatenation: a base URL ending in "/" asks for "//config/", and
  // any reply still proves an admin interface is there.
  const std::string caddyURL = options.caddyAdminURL.empty() ? readCaddyAdminURL() : options.caddyAdminURL;
  // An empty caddyAnswers skips the request, so only the binary's path can then show Caddy.
  const bool caddyReplied = options.caddyAnswers && options.caddyAnswers(caddyURL + "/config/");
  if (caddyReplied || pathExists(paths.path("/usr/bin/caddy"))) caps.emplace_back(kCapabilityCaddy);

  if (pathExists(paths.path("/usr/bin/pg_dump")) || pathExists(paths.path("/usr/bin/psql"))) {
    caps.emplace_back(kCapabilityPostgreSQL);
  }
  if (hasSolidStateDisk(paths)) caps.emplace_back(kCapabilitySSD);
  if (hasIPv6(options.listInterfaces)) caps.emplace_back(kCapabilityIPv6);
  if (pathExists(paths.path("/usr/bin/tar"))) caps.emplace_back(kCapabilityBackup);
  return caps;
}

}  // namespace tarvek
