/*
 * Runs a real Caddy for tests in a fresh temporary directory. The constructor writes a
 * configuration whose admin API listens on a port the system chooses, starts the child, polls its
 * descriptors for that port, posts a configuration naming the port, and then waits until GET
 * /config/ answers. config() builds every body, so the admin listener and the file storage under
 * the directory survive each load(). A failure puts a message with the log into error_ and leaves
 * ready_ false. The destructor stops the child before it deletes the directory.
 */
#include "caddy_process.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/http.h"

namespace tarvek::testing {
namespace {

constexpr char kCaddyBinary[] = "/usr/bin/caddy";

// Each request gets its own client with a 20-second timeout and an empty proxy setting.
Result<HttpReply> send(HttpRequest request) {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(20);
  options.proxy = {};
  return HttpClient(options).send(request);
}

}  // namespace

std::string CaddyProcess::config(const std::string& listen, const std::string& apps) const {
  std::string body = R"({"admin":{"listen":")" + listen + R"(","config":{"persist":false}},)" +
                     R"("storage":{"module":"file_system","root":")" + dir_ + R"(/storage"})";
  // Without apps, the configuration holds only the admin and storage sections.
  if (!apps.empty()) body += R"(,"apps":)" + apps;
  return body + "}";
}

std::string CaddyProcess::log() const {
  std::ifstream in(dir_ + "/caddy.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Caddy starts with its admin API on "127.0.0.1:0", the only socket it then
// listens on, so the port it got is read from its descriptors. Until the
// configuration names that port, Caddy takes only requests whose Host is the
// address as configured; the first load, sent so, pins the port.
CaddyProcess::CaddyProcess() {
  char templ[] = "/tmp/tarvek-caddy.XXXXXX";
  if (!mkdtemp(templ)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = templ;
  const std::string file = dir_ + "/caddy.json";
  std::ofstream(file) << config("127.0.0.1:0", "");
  caddy_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {kCaddyBinary, "run", "--config", file},
      .env = std::vector<std::string>{"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data",
                                      "XDG_CONFIG_HOME=" + dir_ + "/config", "PATH=/usr/bin:/bin"},
      .outputFile = dir_ + "/caddy.log",
  });
  if (!caddy_->started()) {
    error_ = caddy_->startError();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (adminPort_ == 0) {
    if (auto ports = caddy_->listeningPorts(); !ports.empty()) {
      adminPort_ = ports.front();
    } else if (caddy_->waitForExit(std::chrono::milliseconds(20)) || caddy_->ended()) {
      error_ = "caddy ended at start; log:\n" + log();
      return;
    } else if (std::chrono::steady_clock::now() > deadline) {
      error_ = "caddy did not open its admin port; log:\n" + log();
      return;
    }
  }
  auto pinned = send({"POST", adminURL() + "/load",
                      {{"Host", "127.0.0.1:0"}, {"Content-Type", "application/json"}},
                      config("127.0.0.1:" + std::to_string(adminPort_), "")});
  if (!pinned.ok() || pinned->status != 200) {
    error_ = "caddy did not take its admin address; log:\n" + log();
    return;
  }
  while (!send({"GET", adminURL() + "/config/", {}, std::nullopt}).ok()) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "caddy did not answer on its admin port; log:\n" + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ready_ = true;
}

CaddyProcess::~CaddyProcess() {
  // Caddy is stopped before its temporary directory is removed.
  caddy_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

int CaddyProcess::load(const std::string& appsJson) {
  auto res = send({"POST", adminURL() + "/load", {{"Content-Type", "application/json"}},
                   config("127.0.0.1:" + std::to_string(adminPort_), appsJson)});
  // 0 stands for no answer, since no HTTP status is 0.
  return res.ok() ? static_cast<int>(res->status) : 0;
}

}  // namespace tarvek::testing
