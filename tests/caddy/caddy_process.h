#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace tarvek::testing {

// A real Caddy (`caddy run`) with its admin API on a 127.0.0.1 port of its
// own choosing and its state in a temporary directory; stopped when the
// object goes away.
class CaddyProcess {
 public:
  CaddyProcess();
  ~CaddyProcess();
  CaddyProcess(const CaddyProcess&) = delete;
  CaddyProcess& operator=(const CaddyProcess&) = delete;

  bool running() const { return ready_; }
  const std::string& startError() const { return error_; }
  std::string adminURL() const { return "http://127.0.0.1:" + std::to_string(adminPort_); }
  // Replaces Caddy's whole configuration through POST /load; the admin
  // listener is kept. Returns the HTTP status (0 when Caddy did not answer).
  int load(const std::string& appsJson);

 private:
  std::string config(const std::string& listen, const std::string& apps) const;
  std::string log() const;

  std::string dir_;
  std::unique_ptr<ChildProcess> caddy_;
  int adminPort_ = 0;
  bool ready_ = false;
  std::string error_;
};

}  // namespace tarvek::testing
