// tarvek-devplane: a small control plane on the loopback address for trying
// the agent by hand. It answers the agent's five endpoints, prints one line
// per message, and hands out commands a person queues over HTTP.
#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "core/messages.h"
#include "devplane.h"
#include "page.h"

namespace {

using tarvek::devplane::DevPlane;
using tarvek::devplane::Reply;

void printLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  // One write per line, flushed at once, so a pipe or a file sees each event
  // as it happens.
  const std::string out = stamp + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = tarvek::devplane::parseOptions(argc, argv);
  if (parsed.help) {
    std::fputs(tarvek::devplane::kUsage, stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tarvek-devplane: %s\n%s", parsed.error.c_str(), tarvek::devplane::kUsage);
    return 2;
  }
  const auto& options = parsed.options;
  DevPlane plane(options, printLine);
  httplib::Server server;

  // The agent endpoints, behind the bearer key when one was given. The key is
  // checked once the body has been read, so a refused request never leaves
  // bytes behind on a kept-alive connection.
  using Handle = std::function<Reply(const httplib::Request&)>;
  auto agentRoute = [&plane](Handle handle) {
    return [&plane, handle = std::move(handle)](const httplib::Request& req, httplib::Response& res) {
      if (auto reason = plane.refusal(req.get_header_value("Authorization"))) {
        send(res, plane.refused(req.method, req.path, req.remote_addr, *reason));
        res.set_header("WWW-Authenticate", "Bearer");
        return;
      }
      send(res, handle(req));
    };
  };
  const std::string base = tarvek::devplane::kBasePath;
  server.Post(base + tarvek::kHeartbeatPath,
              agentRoute([&](const httplib::Request& r) { return plane.heartbeat(r.body, r.remote_addr); }));
  server.Post(base + tarvek::kMetricsPath,
              agentRoute([&](const httplib::Request& r) { return plane.metrics(r.body, r.remote_addr); }));
  server.Post(base + tarvek::kCommandResponsePath,
              agentRoute([&](const httplib::Request& r) { return plane.commandResult(r.body, r.remote_addr); }));
  server.Post(base + tarvek::kMonitorAlertPath,
              agentRoute([&](const httplib::Request& r) { return plane.alert(r.body, r.remote_addr); }));
  server.Get(base + tarvek::kLatestVersionPath,
             agentRoute([&](const httplib::Request& r) { return plane.latest(r.remote_addr); }));

  // The person's side: the page, the queue and the state, for this machine's
  // own browser and tools only.
  int port = options.port;
  using Serve = std::function<void(const httplib::Request&, httplib::Response&)>;
  auto localRoute = [&plane, &port](Serve serve) {
    return [&plane, &port, serve = std::move(serve)](const httplib::Request& req, httplib::Response& res) {
      if (auto reason = tarvek::devplane::localOnlyRefusal(req.get_header_value("Host"),
                                                          req.get_header_value("Origin"), port)) {
        send(res, plane.forbidden(req.method, req.path, req.remote_addr, *reason));
        return;
      }
      serve(req, res);
    };
  };
  const std::string pagePolicy = tarvek::devplane::pageSecurityPolicy(tarvek::devplane::kPage);
  server.Get("/", localRoute([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", pagePolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(tarvek::devplane::kPage, "text/html; charset=utf-8");
  }));
  // Browsers ask for an icon on their own; there is none, and no line for it.
  server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Post("/dev/commands", localRoute([&](const httplib::Request& r, httplib::Response& res) {
    if (!tarvek::devplane::isJSONContentType(r.get_header_value("Content-Type"))) {
      send(res, plane.forbidden(r.method, r.path, r.remote_addr, "Content-Type is not application/json"));
      return;
    }
    send(res, plane.queueCommand(r.body));
  }));
  server.Get("/dev/state", localRoute([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    send(res, plane.state());
  }));

  // Anything else is printed too: an agent pointed at the wrong base path
  // shows up here rather than vanishing.
  auto unknown = [&](const httplib::Request& r, httplib::Response& res) {
    send(res, plane.unknown(r.method, r.path, r.remote_addr));
  };
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.Put(".*", unknown);
  server.Patch(".*", unknown);
  server.Delete(".*", unknown);

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "tarvek-devplane: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  printLine("tarvek-devplane listening on " + url + "; agents use CONTROL_PLANE_URL=" + url + base +
            (options.apiKey.empty() ? " (no key required)" : " (bearer key required)") +
            (options.latestVersion.empty() ? "" : "; latest version " + options.latestVersion));
  return server.listen_after_bind() ? 0 : 1;
}
