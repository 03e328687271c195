#pragma once

// Debian's Chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads NUL-terminated JSON commands
// on its descriptor 3 and writes replies and events on its descriptor 4).
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace tarvek::testing {

class HeadlessChromium {
 public:
  // Starts the browser with a fresh profile and opens one blank page. Throws
  // with a clear message when Chromium is missing or does not answer.
  HeadlessChromium();
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Loads `url` in the page and waits until its document has loaded.
  void navigate(const std::string& url);
  // The value of a JavaScript expression in the page (promises awaited);
  // throws when it throws.
  nlohmann::json evaluate(const std::string& expression);
  // Evaluates `expression` until it gives true or the deadline passes.
  bool waitUntil(const std::string& expression, std::chrono::milliseconds timeout);
  // What the browser wrote on its standard error, for failure messages.
  std::string log() const;

 private:
  nlohmann::json call(const std::string& method, nlohmann::json params, bool onPage,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  nlohmann::json readMessage(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<ChildProcess> browser_;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string profile_;
  std::string buffered_;
  std::string session_;
  int nextId_ = 1;
  bool loaded_ = false;
};

}  // namespace tarvek::testing
