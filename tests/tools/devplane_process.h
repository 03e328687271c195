#pragma once

// The real tarvek-devplane binary as a child process, for the tests of the
// development control plane and its page.
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarvek::testing {

using namespace std::chrono_literals;

// tarvek-devplane on a port of its own choosing (--port 0), its output
// collected as it comes; terminated when the object goes away.
class Devplane {
 public:
  explicit Devplane(std::vector<std::string> extra = {}) : process_(options(std::move(extra))) {
    const std::string marker = "listening on http://127.0.0.1:";
    if (waitFor("CONTROL_PLANE_URL=")) {
      const std::string out = output();
      port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
    }
  }

  int port() const { return port_; }
  std::string output() const { return process_.out(); }
  // Waits until `text` has been printed; false when the deadline passes or
  // the process ends first.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return process_.waitForOut(text, timeout);
  }

  httplib::Result post(const std::string& path, const std::string& body, const std::string& key = "") const {
    return client().Post(path, headers(key), body, "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& key = "") const {
    return client().Get(path, headers(key));
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  static httplib::Headers headers(const std::string& key) {
    if (key.empty()) return {};
    return {{"Authorization", "Bearer " + key}};
  }

  static ChildProcess::Options options(std::vector<std::string> extra) {
    ChildProcess::Options o;
    o.argv = {TARVEK_DEVPLANE_BINARY, "--port", "0"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.mergeErr = true;
    return o;
  }

  ChildProcess process_;
  int port_ = 0;
};

}  // namespace tarvek::testing
