/*
 * Runs an httplib TLS server on an ephemeral loopback port in a background thread, using the
 * fixture certificate and key, so clients that trust caFile() can download over https. The
 * constructor binds before starting the thread, so url() works at once, then waits up to 30
 * seconds for the server to run. The destructor stops the server and joins the thread. Routes
 * added with serve() answer GET with a fixed status and body.
 */
#pragma once
// A loopback HTTPS download server with the test certificate
// (tests/fixtures/tls), for the installer and the daily update.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace tarvek::testing {

class HttpsServer {
 public:
  HttpsServer() : server_(TARVEK_FIXTURES_DIR "/tls/cert.pem", TARVEK_FIXTURES_DIR "/tls/key.pem") {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the HTTPS test server did not start";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~HttpsServer() {
    server_.stop();
    thread_.join();
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void serve(const std::string& path, int status, std::string body) {
    server_.Get(path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string caFile() { return TARVEK_FIXTURES_DIR "/tls/cert.pem"; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tarvek::testing
