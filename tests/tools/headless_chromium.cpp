/*
 * Runs Chromium headless as a child process and speaks the DevTools protocol to it over two pipes
 * mapped onto the browser's descriptors 3 and 4, each message a JSON text ended by a NUL byte. The
 * constructor starts the browser with a fresh profile directory, creates one page and attaches to
 * it in flat mode, so later page commands carry the session id on the same pipe. call writes one
 * command with a fresh id and reads messages through readMessage until the reply with that id
 * arrives, recording any load event seen on the way. navigate, evaluate and waitUntil are built on
 * call. The destructor asks the browser to close, stops it if it lingers, and removes the profile.
 */
#include "tools/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvek::testing {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// A descriptor moved above the ones the child needs (3 and 4), close-on-exec.
int high(int fd) {
  // F_DUPFD_CLOEXEC with a minimum of 10 gives the lowest free descriptor at or above 10, so
  // mapping the child's ends onto 3 and 4 cannot overwrite one of these; the original low
  // descriptor is then closed.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

}  // namespace

HeadlessChromium::HeadlessChromium() {
  if (access(kChromium, X_OK) != 0)
    throw std::runtime_error(std::string(kChromium) + " is missing: install Debian's chromium package");
  // A browser that ends early must fail the test, not kill it on a write.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the six X's in place, so the array must be writable, and profile_ takes the
  // path it produced.
  char dir[] = "/tmp/tarvek-chromium.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  profile_ = dir;

  int commands[2];
  int replies[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  // The browser reads commands from the read end of the first pipe and writes replies to the write
  // end of the second; this process keeps the two opposite ends.
  const int childIn = high(commands[0]);
  const int childOut = high(replies[1]);
  toBrowser_ = high(commands[1]);
  fromBrowser_ = high(replies[0]);

  browser_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {kChromium, "--headless", "--remote-debugging-pipe",
               "--no-sandbox",  // the tests run as root
               "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
               "--disable-component-update", "--disable-extensions", "--disable-sync", "--window-size=1280,900",
               "--user-data-dir=" + profile_, "about:blank"},
      .outputFile = profile_ + "/browser.log",
      .passFds = {{childIn, 3}, {childOut, 4}},
  });
  // This process's copies of the child's ends are closed once the child has them, so when the
  // browser exits a read on fromBrowser_ sees end of file instead of blocking until the deadline.
  close(childIn);
  close(childOut);
  if (!browser_->started()) throw std::runtime_error(browser_->startError());

  // One page of our own, attached in flat mode: its commands carry the
  // session id and go over the same pipe.
  const auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
  const auto attached =
      call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
  session_ = attached.at("sessionId").get<std::string>();
  // Page.enable makes the page emit Page.loadEventFired, which navigate waits for.
  call("Page.enable", nlohmann::json::object(), true);
}

HeadlessChromium::~HeadlessChromium() {
  if (browser_ && browser_->started()) {
    // Asked to close first, so the profile is not left locked; stopped if it
    // does not end within a few seconds.
    try {
      nlohmann::json msg{{"id", nextId_++}, {"method", "Browser.close"}};
      // Written once with no reply read; a short or failed write is ignored because the wait below
      // stops the browser anyway.
      const std::string text = msg.dump() + std::string(1, '\0');
      (void)!write(toBrowser_, text.data(), text.size());
    } catch (...) {
    }
    if (!browser_->waitForExit(std::chrono::seconds(10))) browser_->stop();
  }
  browser_.reset();
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
}

std::string HeadlessChromium::log() const {
  std::ifstream in(profile_ + "/browser.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// NUL-terminated texts already buffered are parsed first, so a single read holding several
// messages yields them over successive calls; otherwise it polls for the time left and appends
// whatever arrives. It throws when the deadline passes or the pipe reaches end of file.
nlohmann::json HeadlessChromium::readMessage(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const size_t end = buffered_.find('\0');
    if (end != std::string::npos) {
      auto message = nlohmann::json::parse(buffered_.substr(0, end));
      buffered_.erase(0, end + 1);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("Chromium did not answer in time");
    pollfd p{fromBrowser_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or any other poll failure goes back to the deadline check, which throws once no
    // time is left.
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("Chromium closed its DevTools pipe (it ended?)");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

nlohmann::json HeadlessChromium::call(const std::string& method, nlohmann::json params, bool onPage,
                                      std::chrono::milliseconds timeout) {
  // Ids rise from 1 and are shared with the destructor's Browser.close, so each reply matches
  // exactly one command.
  const int id = nextId_++;
  nlohmann::json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (onPage) msg["sessionId"] = session_;
  const std::string text = msg.dump() + std::string(1, '\0');
  size_t sent = 0;
  // Loops because a pipe write may send only part of a large command.
  while (sent < text.size()) {
    const ssize_t n = write(toBrowser_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to Chromium: " + std::string(std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto reply = readMessage(deadline);
    // A load event can arrive while waiting for an unrelated reply; recording it here keeps
    // navigate from missing an event that call has already consumed.
    if (reply.value("method", "") == "Page.loadEventFired") loaded_ = true;
    if (!reply.contains("id") || reply["id"] != id) continue;  // an event or another reply
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply.value("result", nlohmann::json::object());
  }
}

void HeadlessChromium::navigate(const std::string& url) {
  // Cleared before the navigate command, so a load event from an earlier page cannot end the wait;
  // one arriving while call waits for the navigate reply sets it again.
  loaded_ = false;
  const auto result = call("Page.navigate", {{"url", url}}, true);
  if (result.contains("errorText")) throw std::runtime_error("cannot load " + url + ": " + result["errorText"].dump());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!loaded_) {
    auto event = readMessage(deadline);
    if (event.value("method", "") == "Page.loadEventFired") loaded_ = true;
  }
}

nlohmann::json HeadlessChromium::evaluate(const std::string& expression) {
  // returnByValue makes the reply carry the value as JSON rather than a handle to a remote object,
  // and awaitPromise resolves a promise before the reply is sent.
  const auto result =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true);
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("page script failed: " + result["exceptionDetails"].dump() + "\n in: " + expression);
  // An expression giving undefined has no value field, so null is returned.
  return result.at("result").value("value", nlohmann::json());
}

bool HeadlessChromium::waitUntil(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only the JSON boolean true ends the wait; a truthy value such as a non-empty string does
    // not.
    if (evaluate(expression) == true) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The deadline is checked after each evaluation, so at least one evaluation happens even with
    // a zero timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarvek::testing
