#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "build_config.h"
#include "core/result.h"

namespace tarvek {

inline constexpr char kUpdateDownloadFile[] = "/tmp/tarvek-agent.new";
inline constexpr char kUpdateScriptFile[] = "/tmp/agent-update.sh";
inline constexpr char kFallbackInstallTarget[] = "/usr/local/bin/tarvek-agent";
inline constexpr size_t kMinimumDownloadBytes = 1048576;
// A larger download is refused while it arrives.
inline constexpr uint64_t kMaximumDownloadBytes = 256ull * 1024 * 1024;

// Everything the installer touches on the machine, with the production values.
struct InstallerOptions {
  std::string downloadFile = kUpdateDownloadFile;
  std::string scriptFile = kUpdateScriptFile;
  std::string fallbackTarget = kFallbackInstallTarget;
  std::string defaultDownloadURL = build::kDownloadURL;
  // The link that names the running executable (the install target).
  std::string selfExeLink = "/proc/self/exe";
  // Found through PATH and started without a shell.
  std::string systemdRun = "systemd-run";
  std::chrono::seconds timeout{120};
  uint64_t maxDownloadBytes = kMaximumDownloadBytes;
  // The downloaded file must answer "--version" with status 0 within this limit.
  std::chrono::milliseconds versionCheckTimeout{10000};
  // CA bundle for the download; empty means the system's trusted roots.
  std::string caFile;
  // Ends the process after the hand-over; nothing of the agent runs after it.
  std::function<void(int)> exitProcess;
};

// The seven-line script systemd runs in the transient unit: stop the service,
// copy the download over the install target, start the service again.
std::string buildUpdateScript(const std::string& installTarget, const std::string& downloadFile = kUpdateDownloadFile);

// Downloads the agent from `downloadURL` (the built-in location when empty)
// straight into the download file, hashing it on the way and refusing more
// than maxDownloadBytes; checks it (size, ELF magic and, when `expectedSha256`
// is given, its digest: 64 hex digits, or nothing is downloaded), runs it once
// with "--version", writes the update script and hands it to systemd-run;
// then the process exits with status 0. Without a digest only https URLs are
// downloaded. Returns only on failure, with the error text to report.
// Installations are serialised: a second caller waits for the first.
Error applySelfUpdate(const std::string& downloadURL, const std::optional<std::string>& expectedSha256 = std::nullopt,
                      const InstallerOptions& options = {});

// Whether the text is 64 hexadecimal digits (either case).
bool isSha256Hex(const std::string& text);

}  // namespace tarvek
