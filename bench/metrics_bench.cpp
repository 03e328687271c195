// The metrics snapshot against the least work that could produce it, and the
// two variable-size parts of it (running containers, Caddy routes).
//
// Run, from the repository root:
//   cmake -S . -B build/metrics-rel -DCMAKE_BUILD_TYPE=Release -DTARVEK_TESTS=OFF && cmake --build build/metrics-rel --target metrics_bench && build/metrics-rel/metrics_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// The ratio counter of BM_SnapshotOverBaseline is the figure to watch: the
// snapshot should cost at most 1.2 times the baseline. Both read the real
// /proc of this machine; the snapshot's Docker socket is a path where nothing
// listens and its Caddy URL a loopback port that refuses, so neither waits on
// another process. Both scale with the machine's IPv4 socket count (one read()
// per page of /proc/net/tcp), which other work on a shared machine changes
// from one second to the next: BM_Snapshot and BM_Baseline alone are only
// comparable when it holds still, the ratio is taken side by side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "caddy/routes.h"
#include "host/metrics.h"
#include "host/probes.h"

namespace {

// A loopback port that refuses connections: bound and never listening, the
// socket held for the whole run so that nothing else takes the port.
int refusingPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  return ntohs(addr.sin_port);
}

// A fresh directory under /tmp, for socket paths of our own.
std::string scratchDir() {
  char dir[] = "/tmp/tvk-bench-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  return dir;
}

struct Endpoints {
  std::string dir = scratchDir();
  std::string absentSocket = dir + "/docker.sock";  // nothing is ever created there
  int refusedPort = refusingPort();
  std::string caddyURL = "http://127.0.0.1:" + std::to_string(refusedPort);
  ~Endpoints() { ::rmdir(dir.c_str()); }
};

const Endpoints& endpoints() {
  static const Endpoints e;
  return e;
}

void BM_Snapshot(benchmark::State& state) {
  tarvek::MetricsOptions options;
  options.dockerSocket = endpoints().absentSocket;
  options.caddyAdminURL = endpoints().caddyURL;
  for (auto _ : state) benchmark::DoNotOptimize(tarvek::collectDetailedMetrics(options));
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// The snapshot's parts that are not /proc files, each alone: what it spends
// beyond the baseline's system calls is in these.
template <class Part>
void snapshotPart(benchmark::State& state, Part part) {
  for (auto _ : state) benchmark::DoNotOptimize(part());
}
BENCHMARK_CAPTURE(snapshotPart, docker_absent_socket,
                  [] { return tarvek::getDockerActiveContainersCount(endpoints().absentSocket); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(snapshotPart, caddy_refused, [] { return tarvek::collectCaddyRoutes(endpoints().caddyURL); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(snapshotPart, process_count, [] { return tarvek::getRunningProcessesCount(); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(snapshotPart, host_name_and_timestamp,
                  [] { return tarvek::getHostName() + tarvek::timestampNow(); })
    ->Unit(benchmark::kMicrosecond);

// The system calls the snapshot cannot do without, and nothing else. A /proc
// file is read until read() returns 0: only that proves its end, since the
// kernel hands out a seq file (/proc/net/tcp, /proc/net/dev) at most one page
// of whole lines per call however large the buffer.
class Baseline {
 public:
  Baseline() {
    unix_.sun_family = AF_UNIX;
    std::strncpy(unix_.sun_path, endpoints().absentSocket.c_str(), sizeof unix_.sun_path - 1);
    tcp_.sin_family = AF_INET;
    tcp_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tcp_.sin_port = htons(static_cast<uint16_t>(endpoints().refusedPort));
  }

  void run() {
    static const char* const kFiles[] = {"/proc/meminfo", "/proc/net/tcp", "/proc/version", "/proc/stat",
                                         "/proc/loadavg", "/proc/uptime", "/proc/net/dev"};
    size_t bytes = 0;
    for (const char* file : kFiles) {
      int fd = ::open(file, O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, buf_, sizeof buf_)) > 0) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf_, sizeof buf_)) > 0) bytes += static_cast<size_t>(n);
    ::close(dir);
    struct statfs fs {};
    ::statfs("/", &fs);
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(u, reinterpret_cast<sockaddr*>(&unix_), sizeof unix_);
    ::close(u);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(t, reinterpret_cast<sockaddr*>(&tcp_), sizeof tcp_);
    ::close(t);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(fs);
  }

 private:
  sockaddr_un unix_{};
  sockaddr_in tcp_{};
  char buf_[1 << 16];
};

void BM_Baseline(benchmark::State& state) {
  static Baseline baseline;
  for (auto _ : state) baseline.run();
}
BENCHMARK(BM_Baseline)->Unit(benchmark::kMicrosecond);

// The two side by side in every iteration, in alternating order: the ratio
// holds even while the machine's socket table grows or shrinks under the run,
// which moves both figures far more than anything the snapshot does.
void BM_SnapshotOverBaseline(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  static Baseline baseline;
  tarvek::MetricsOptions options;
  options.dockerSocket = endpoints().absentSocket;
  options.caddyAdminURL = endpoints().caddyURL;
  Clock::duration snapshotTime{}, baselineTime{};
  bool snapshotFirst = false;
  for (auto _ : state) {
    for (int part = 0; part < 2; ++part) {
      auto start = Clock::now();
      if ((part == 0) == snapshotFirst) {
        benchmark::DoNotOptimize(tarvek::collectDetailedMetrics(options));
        snapshotTime += Clock::now() - start;
      } else {
        baseline.run();
        baselineTime += Clock::now() - start;
      }
    }
    snapshotFirst = !snapshotFirst;
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["snapshot_us"] = us(snapshotTime);
  state.counters["baseline_us"] = us(baselineTime);
  state.counters["ratio"] = us(snapshotTime) / us(baselineTime);
}
BENCHMARK(BM_SnapshotOverBaseline)->Unit(benchmark::kMicrosecond);

// Where the baseline's time goes: /proc/net/tcp read to its end, and the same
// file stopped after its first read() (which is not a reliable reading: it
// loses every line past the first page). The difference is the price of the
// read() that returns 0, a whole walk of the kernel's socket table.
void BM_ProcNetTcp(benchmark::State& state) {
  const bool toEnd = state.range(0) != 0;
  static char buf[1 << 16];
  for (auto _ : state) {
    int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf, sizeof buf);
    while (toEnd && n > 0) n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ProcNetTcp)->ArgName("to_end")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Answers every connection on a listening socket with the same bytes: reads
// the request head, writes the reply, closes.
class CannedServer {
 public:
  CannedServer(int listenFd, std::string reply) : listenFd_(listenFd), reply_(std::move(reply)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      for (size_t done = 0; done < reply_.size();) {
        ssize_t n = ::write(fd, reply_.data() + done, reply_.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  int listenFd_;
  std::string reply_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// An Engine listing of `n` running containers, each shaped like the Engine's own.
std::string containerListing(int64_t n) {
  std::string body = "[";
  for (int64_t i = 0; i < n; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064llx", static_cast<unsigned long long>(i) * 2654435761ULL + 1);
    if (i) body += ",";
    body += R"({"Id":")" + std::string(id) + R"(","Names":["/odoo_tenant)" + std::to_string(i) +
            R"("],"Image":"odoo:17","ImageID":"sha256:)" + std::string(id) +
            R"(","Command":"/entrypoint.sh odoo","Created":1765000000,"Ports":[{"PrivatePort":8069,"Type":"tcp"}],)"
            R"("Labels":{"tarvek.provisioned":"true","tarvek.tenant":"t)" + std::to_string(i) +
            R"("},"State":"running","Status":"Up 3 days","HostConfig":{"NetworkMode":"tarvek_net"},)"
            R"("NetworkSettings":{"Networks":{"tarvek_net":{"IPAddress":"172.18.0.)" + std::to_string(i % 250 + 2) +
            R"(","Gateway":"172.18.0.1","MacAddress":"02:42:ac:12:00:02"}}},)"
            R"("Mounts":[{"Type":"volume","Name":"odoo_data_)" + std::to_string(i) +
            R"(","Destination":"/var/lib/odoo","Driver":"local","Mode":"z","RW":true}]})";
  }
  return body + "]";
}

// Caddy's srv0 routes for `n` tenants, one host and a proxied subroute each.
std::string caddyRoutes(int64_t n) {
  std::string body = "[";
  for (int64_t i = 0; i < n; ++i) {
    if (i) body += ",";
    const std::string t = std::to_string(i);
    body += R"({"match":[{"host":["tenant)" + t + R"(.example.com"]}],"handle":[{"handler":"subroute","routes":[)"
            R"({"handle":[{"handler":"encode","encodings":{"gzip":{}}},{"handler":"reverse_proxy",)"
            R"("upstreams":[{"dial":"odoo_tenant)" + t + R"(:8069"}]}]}]}],"terminal":true})";
  }
  return body + "]";
}

void BM_DockerActiveContainers(benchmark::State& state) {
  const std::string dir = scratchDir();
  const std::string path = dir + "/docker.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    state.SkipWithError("cannot listen on a unix socket");
    return;
  }
  {
    CannedServer engine(fd, httpReply(containerListing(state.range(0))));
    for (auto _ : state) {
      int64_t count = tarvek::getDockerActiveContainersCount(path);
      if (count != state.range(0)) state.SkipWithError("wrong count");
    }
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DockerActiveContainers)->ArgName("containers")->Arg(50)->Arg(500)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The route walk alone, on the reply body.
void BM_CaddyRouteWalk(benchmark::State& state) {
  const std::string body = caddyRoutes(state.range(0));
  for (auto _ : state) {
    auto routes = tarvek::decodeCaddyRoutes(body);
    if (!routes || static_cast<int64_t>(routes->size()) != state.range(0)) state.SkipWithError("wrong routes");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CaddyRouteWalk)->ArgName("routes")->Arg(50)->Arg(500)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The same walk behind the admin request, over loopback.
void BM_CollectCaddyRoutes(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  CannedServer caddy(fd, httpReply(caddyRoutes(state.range(0))));
  for (auto _ : state) {
    auto routes = tarvek::collectCaddyRoutes(url);
    if (!routes || static_cast<int64_t>(routes->size()) != state.range(0)) state.SkipWithError("wrong routes");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CollectCaddyRoutes)->ArgName("routes")->Arg(50)->Arg(500)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
