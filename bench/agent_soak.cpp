// Soak run of the agent loop: many thousands of heartbeat and metrics turns
// at a tiny period against a loopback control plane that answers 200, 500,
// garbage, nothing (a hang past the request limit) and a closed port in
// turn, and a Docker socket that comes and goes, printing the loop process's
// resident memory, open descriptors and threads at the start, after the
// warm-up and at the end.
//
//   agent_soak [--turns N] [--warmup N] [--period-ms N] [--limit-ms N]
//
// The loop runs in a child process of its own, so the figures are the
// loop's alone; the fake peers run in the parent. Exit status 1 when the
// resident memory grew by 64 KiB or more after the warm-up, or when the
// descriptors or threads changed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dispatcher.h"
#include "core/agent_loop.h"
#include "core/version.h"
#include "host/inventory.h"
#include "host/metrics.h"
#include "update/version.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kRSSGrowthTargetKiB = 64;

struct Options {
  long turns = 10000;
  long warmup = 1000;
  std::chrono::milliseconds period{5};
  std::chrono::milliseconds limit{25};  // the loop's request limit; a hang outlasts it
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view text = argv[++i];
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    if (name == "--turns") o.turns = value;
    else if (name == "--warmup") o.warmup = value;
    else if (name == "--period-ms") o.period = std::chrono::milliseconds(value);
    else if (name == "--limit-ms") o.limit = std::chrono::milliseconds(value);
    else return std::nullopt;
  }
  if (o.warmup >= o.turns) return std::nullopt;
  return o;
}

// ---- what the process holds ----

struct Usage {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
};

Usage usageOf(const std::string& proc) {
  Usage u;
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++u.fds;
    closedir(d);
    --u.fds;  // the listing's own descriptor
  }
  return u;
}

// ---- the peers' plumbing ----

int tcpSocket(int port, bool reusePort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("agent_soak: bind");
    std::exit(2);
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Reads one request (head and Content-Length body) within a second; the
// request line, or nothing when the client went away first.
std::optional<std::string> readRequest(int fd) {
  std::string in;
  const auto deadline = Clock::now() + 1s;
  size_t need = std::string::npos;
  while (in.size() < need) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > (1u << 20)) return std::nullopt;
    const size_t head = in.find("\r\n\r\n");
    if (need == std::string::npos && head != std::string::npos) {
      size_t length = 0;
      for (const char* key : {"Content-Length:", "content-length:"}) {
        const size_t at = in.find(key);
        if (at != std::string::npos && at < head) length = std::strtoul(in.c_str() + at + std::strlen(key), nullptr, 10);
      }
      need = head + 4 + length;
    }
  }
  return in.substr(0, in.find("\r\n"));
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string reply(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// ---- the control plane, faulty in rotation ----

enum Mode { kOk, kServerError, kGarbage, kHang, kClosed, kModes };
constexpr std::array<const char*, kModes> kModeNames = {"200", "500", "garbage", "hang", "closed port"};

class FaultyControlPlane {
 public:
  // The port is held by a socket that never listens, beside the listening
  // one: closing the listener refuses connections for a while, and a new
  // listener takes the same port back with no chance for anyone else to.
  FaultyControlPlane() : holder_(tcpSocket(0, true)), port_(portOf(holder_)) { openListener(); }

  int port() const { return port_; }
  void closeInherited() {
    close(holder_);
    if (listener_ >= 0) close(listener_);
  }

  void serve(std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
    size_t n = 0;
    while (!stop) {
      const Mode mode = static_cast<Mode>(n % kModes);
      if (mode == kClosed) {
        close(listener_);
        listener_ = -1;
        std::this_thread::sleep_for(limit);
        openListener();
        ++served[kClosed];
        ++n;
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++n;
      ++served[mode];
      const auto request = readRequest(c);
      if (!request) {
        close(c);
        continue;
      }
      switch (mode) {
        case kOk: writeAll(c, okReply(*request)); break;
        case kServerError: writeAll(c, reply(500, "Internal Server Error", "application/json", R"({"error":"boom"})")); break;
        case kGarbage: writeAll(c, std::string_view("\x16\x03\x01\x02\x00 not HTTP at all \xff\xfe\r\n\r\n", 30)); break;
        case kHang: {
          // Nothing until the client gives up (it closes), or long after.
          pollfd h{c, POLLIN, 0};
          if (poll(&h, 1, static_cast<int>(limit.count() * 20)) > 0) {
            char buf[256];
            while (read(c, buf, sizeof buf) > 0) {
            }
          }
          break;
        }
        default: break;
      }
      close(c);
    }
    if (listener_ >= 0) close(listener_);
    close(holder_);
  }

  std::array<long, kModes> served{};
  long commands = 0;

 private:
  void openListener() {
    listener_ = tcpSocket(port_, true);
    listen(listener_, 64);
  }

  std::string okReply(const std::string& requestLine) {
    if (requestLine.rfind("GET ", 0) == 0) return reply(200, "OK", "text/plain", "203.0.113.9\n");  // the IP echo
    if (requestLine.find("/agent/heartbeat ") != std::string::npos) {
      // Every heartbeat that gets through carries a command, which the loop
      // runs against the Docker socket and answers with a result post.
      ++commands;
      return reply(200, "OK", "application/json",
                   R"({"status":"ok","command_id":"soak-)" + std::to_string(commands) +
                       R"(","action":"restart","target":"web"})");
    }
    return reply(200, "OK", "application/json", R"({"status":"ok"})");
  }

  int holder_;
  int port_;
  int listener_ = -1;
};

// ---- the Docker Engine: a fake one, there one moment and gone the next ----

class FlickeringEngine {
 public:
  explicit FlickeringEngine(const std::filesystem::path& dir)
      : engine_(dir / "engine.sock"), socket_(dir / "docker.sock"), link_(dir / "docker.sock.new") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, engine_.c_str(), sizeof a.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      std::perror("agent_soak: engine socket");
      std::exit(2);
    }
  }

  // Where the agent looks: a link to the engine's socket, or nothing.
  std::string path() const { return socket_; }
  void closeInherited() { close(fd_); }

  void serve(const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (auto request = readRequest(c)) {
        ++served;
        if (request->rfind("GET /containers/json", 0) == 0) {
          writeAll(c, reply(200, "OK", "application/json",
                            R"([{"Id":"0123abcd","Names":["/web"],"Image":"busybox","State":"running",)"
                            R"("Status":"Up 1 minute","Labels":{}}])"));
        } else if (request->find("/restart") != std::string::npos) {
          writeAll(c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        } else {
          writeAll(c, reply(404, "Not Found", "application/json", R"({"message":"no such thing"})"));
        }
      }
      close(c);
    }
    close(fd_);
  }

  // Puts the link in place and takes it away again, every `every`.
  void flicker(std::chrono::milliseconds every, const std::atomic<bool>& stop) {
    bool present = false;
    while (!stop) {
      std::error_code ignored;
      if (present) {
        std::filesystem::remove(socket_, ignored);
      } else {
        std::filesystem::create_symlink(engine_, link_, ignored);
        std::filesystem::rename(link_, socket_, ignored);
      }
      present = !present;
      std::this_thread::sleep_for(every);
    }
  }

  long served = 0;

 private:
  std::string engine_;
  std::string socket_;
  std::string link_;
  int fd_ = -1;
};

// ---- the loop, in the child ----

void printUsage(const char* when, const Usage& u) {
  std::printf("  %-28s %8ld KiB %6ld fds %4ld threads\n", when, u.rssKiB, u.fds, u.threads);
}

int runLoop(const Options& o, int controlPlanePort, int caddyPort, const std::string& dockerSocket) {
  // Wired as the agent's entry wires it, with the peers on loopback and the
  // loop's period and request limit shortened.
  const std::string caddyURL = "http://127.0.0.1:" + std::to_string(caddyPort);
  tarvek::Config config;
  config.controlPlaneURL = "http://127.0.0.1:" + std::to_string(controlPlanePort) + "/api/v1/admin/infra";
  config.apiKey = "soak-key";
  config.region = "soak";  // no geolocation service is asked
  config.caddyAdminURL = caddyURL;
  config.tz = "UTC";
  const std::string hostname = tarvek::getHostName();

  tarvek::InventoryOptions inventoryOptions;
  inventoryOptions.agentRegion = config.region;
  inventoryOptions.tz = config.tz;
  inventoryOptions.hostname = hostname;
  inventoryOptions.publicIP.echoURL = "http://127.0.0.1:" + std::to_string(controlPlanePort) + "/ip";
  inventoryOptions.publicIP.timeout = o.limit;
  inventoryOptions.capabilities.caddyAdminURL = caddyURL;
  tarvek::HeartbeatInventory inventory(std::move(inventoryOptions));
  tarvek::MetricsOptions metricsOptions;
  metricsOptions.dockerSocket = dockerSocket;
  metricsOptions.caddyAdminURL = caddyURL;
  tarvek::CommandContext commands;
  commands.dockerSocket = dockerSocket;

  long heartbeats = 0;
  long metrics = 0;
  tarvek::AgentLoopOptions loop;
  loop.config = config;
  loop.hostname = hostname;
  loop.period = o.period;
  loop.client.timeout = o.limit;
  loop.operations.gatherInventory = [&] {
    ++heartbeats;
    return inventory.gather();
  };
  loop.operations.collectMetrics = [&] {
    ++metrics;
    return tarvek::collectDetailedMetrics(metricsOptions);
  };
  loop.operations.runCommand = [&commands](const tarvek::HeartbeatResponse& r) {
    tarvek::CommandResult result = tarvek::executeCommand(r.CommandID, r.Action, r.Target, r.Args, commands);
    return tarvek::CommandResponse{result.CommandID, result.Success, result.Output, result.Error};
  };
  loop.operations.isNewerVersion = [](std::string_view announced) {
    return tarvek::compareVersions(announced, tarvek::kAgentVersion);
  };

  const std::string self = "/proc/" + std::to_string(getpid());
  std::optional<Usage> start, warm, end;
  const auto started = Clock::now();
  loop.stopRequested = [&] {
    const long turns = heartbeats + metrics;
    if (!start) start = usageOf(self);
    if (!warm && turns >= o.warmup) warm = usageOf(self);
    if (turns < o.turns) return false;
    end = usageOf(self);
    return true;
  };
  tarvek::runAgentLoop(loop);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::printf("agent loop: %ld turns (%ld heartbeats, %ld metrics) at a %lld ms period in %.1f s\n",
              heartbeats + metrics, heartbeats, metrics, static_cast<long long>(o.period.count()), seconds);
  printUsage("start", *start);
  printUsage(("after warm-up (" + std::to_string(o.warmup) + " turns)").c_str(), *warm);
  printUsage(("end (" + std::to_string(heartbeats + metrics) + " turns)").c_str(), *end);
  const long growth = end->rssKiB - warm->rssKiB;
  const bool rssOK = growth < kRSSGrowthTargetKiB;
  const bool fdsOK = end->fds == warm->fds;
  const bool threadsOK = end->threads == warm->threads;
  std::printf("RSS growth after warm-up: %ld KiB (target < %ld KiB): %s\n", growth, kRSSGrowthTargetKiB,
              rssOK ? "met" : "MISSED");
  std::printf("descriptors %ld -> %ld, threads %ld -> %ld (target: unchanged): %s\n", warm->fds, end->fds,
              warm->threads, end->threads, fdsOK && threadsOK ? "met" : "MISSED");
  std::fflush(stdout);
  return rssOK && fdsOK && threadsOK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: agent_soak [--turns N] [--warmup N] [--period-ms N] [--limit-ms N]\n"
                         "  (warm-up below the turns; every value a whole number of at least 1)\n");
    return 2;
  }
  char dirTemplate[] = "/tmp/tarvek-soak.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::perror("agent_soak: mkdtemp");
    return 2;
  }
  const std::filesystem::path dir = dirTemplate;

  // Every socket exists before the child is forked, and no thread runs yet.
  FaultyControlPlane controlPlane;
  FlickeringEngine engine(dir);
  // Caddy's admin port: held, never listening, so every Caddy call is refused.
  const int caddy = tcpSocket(0, false);
  std::fflush(stdout);

  const pid_t child = fork();
  if (child < 0) {
    std::perror("agent_soak: fork");
    return 2;
  }
  if (child == 0) {
    controlPlane.closeInherited();
    engine.closeInherited();
    // The loop logs every failed heartbeat; the log goes to a file.
    const int log = open((dir / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(log, 2);
    close(log);
    const int port = portOf(caddy);
    close(caddy);
    std::_Exit(runLoop(*options, controlPlane.port(), port, engine.path()));
  }

  std::atomic<bool> stop{false};
  std::thread cp([&] { controlPlane.serve(options->limit, stop); });
  std::thread eng([&] { engine.serve(stop); });
  std::thread flick([&] { engine.flicker(20ms, stop); });
  int status = 0;
  waitpid(child, &status, 0);
  stop = true;
  cp.join();
  eng.join();
  flick.join();
  close(caddy);

  std::printf("control plane connections:");
  for (int m = 0; m < kModes; ++m) std::printf(" %s %ld%s", kModeNames[m], controlPlane.served[m], m + 1 < kModes ? "," : "");
  std::printf("; commands handed out %ld\n", controlPlane.commands);
  std::printf("fake Engine requests: %ld\n", engine.served);
  long logLines = 0;
  std::ifstream log(dir / "agent.log");
  for (std::string line; std::getline(log, line);) ++logLines;
  std::printf("agent log lines: %ld\n", logLines);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!WIFEXITED(status)) {
    std::fprintf(stderr, "agent_soak: the loop process ended abnormally (status %d)\n", status);
    return 1;
  }
  return WEXITSTATUS(status);
}
