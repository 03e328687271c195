#include "caddy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/http.h"

#include "support/fake_http_server.h"

namespace tarvek::testing {
namespace {

constexpr char kCaddyBinary[] = "/usr/bin/caddy";

std::string adminBlock(int port) {
  return R"("admin":{"listen":"127.0.0.1:)" + std::to_string(port) + R"(","config":{"persist":false}})";
}

}  // namespace

CaddyProcess::CaddyProcess() {
  char templ[] = "/tmp/tarvek-caddy.XXXXXX";
  if (!mkdtemp(templ)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = templ;
  adminPort_ = refusedPort();
  const std::string config = dir_ + "/caddy.json";
  {
    std::ofstream out(config);
    out << "{" << adminBlock(adminPort_) << R"(,"storage":{"module":"file_system","root":")" << dir_
        << R"(/storage"}})";
  }
  const std::string log = dir_ + "/caddy.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> envText = {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data",
                                      "XDG_CONFIG_HOME=" + dir_ + "/config", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argText = {kCaddyBinary, "run", "--config", config};
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, kCaddyBinary, &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + std::string(kCaddyBinary);
    return;
  }
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(2);
  options.proxy = {};
  HttpClient client(options);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.send({"GET", adminURL() + "/config/", {}, std::nullopt}).ok()) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(log);
  error_ = "caddy did not answer on its admin port; log:\n" + std::string(std::istreambuf_iterator<char>(in), {});
}

CaddyProcess::~CaddyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

int CaddyProcess::load(const std::string& appsJson) {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(20);
  options.proxy = {};
  HttpClient client(options);
  std::string body = "{" + adminBlock(adminPort_) + R"(,"storage":{"module":"file_system","root":")" + dir_ +
                     R"(/storage"},"apps":)" + appsJson + "}";
  auto res = client.send({"POST", adminURL() + "/load", {{"Content-Type", "application/json"}}, body});
  return res.ok() ? static_cast<int>(res->status) : 0;
}

}  // namespace tarvek::testing
