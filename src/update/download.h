#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http.h"
#include "core/result.h"

namespace tarvek {

// How a streamed download ended.
enum class DownloadOutcome {
  kSaved,          // a 200 reply whose whole body is in the file
  kNoReply,        // no reply head arrived (connection, TLS, time limit, redirects)
  kNotOk,          // the final reply's status is not 200; nothing was written
  kCreateFailed,   // the file could not be created
  kCopyFailed,     // the body could not be read or written to its end
  kTooLarge,       // the body went past the size limit
};

struct DownloadOptions {
  std::chrono::milliseconds timeout{120000};  // the whole request, body included
  std::string caFile;                         // empty: the system's trusted roots
  ProxySettings proxy = ProxySettings::fromEnvironment();
  uint64_t maxBytes = 0;                      // body bytes accepted; 0: no bound
  int maxRedirects = 10;                      // followed in a row, to https URLs only
};

struct DownloadResult {
  DownloadOutcome outcome = DownloadOutcome::kNoReply;
  long status = 0;        // the final reply's status, 0 when none arrived
  uint64_t bytes = 0;     // body bytes written to the file
  std::string sha256;     // lower-case hex digest of those bytes
  Result<void> transfer;  // why it failed, for kNoReply, kCreateFailed and kCopyFailed
};

// GETs `url` and streams a 200 reply's body into a file created new at
// `path` (whatever was there is removed first; an existing file or link is
// never opened), hashing it on the way, so a download of any size never sits
// in memory. The file is created only once a 200 reply head has arrived, and
// is left in place whatever the outcome: the caller decides what stays.
// No control-plane header is sent.
DownloadResult downloadToFile(const std::string& url, const std::string& path, const DownloadOptions& options);

// Removes whatever is at `path`, then creates a new file there for reading
// and writing; never opens an existing file and never follows a link.
// The descriptor, or -1 with errno set.
int createNewFile(const std::string& path, unsigned mode);

}  // namespace tarvek
