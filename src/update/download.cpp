#include "update/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace tarvek {
namespace {

// The state of one transfer, shared by libcurl's header and body callbacks.
struct Transfer {
  const std::string* path = nullptr;
  uint64_t maxBytes = 0;
  long status = 0;      // of the latest reply head
  bool okHead = false;  // the head of a 200 reply is complete
  bool refusedBody = false;
  bool tooLarge = false;
  int fd = -1;
  int createErrno = 0;
  int writeErrno = 0;
  uint64_t bytes = 0;
  EVP_MD_CTX* digest = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->okHead = false;
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->status);
  } else if (line.empty()) {
    // A 200 is final: libcurl follows only redirects.
    t->okHead = t->status == 200;
  }
  return size * count;
}

bool openFile(Transfer* t) {
  t->fd = createNewFile(*t->path, 0666);
  if (t->fd < 0) t->createErrno = errno;
  return t->fd >= 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->okHead) {
    // The body of a final reply other than 200: nothing is written.
    t->refusedBody = true;
    return 0;
  }
  if (t->fd < 0 && (t->createErrno != 0 || !openFile(t))) return 0;
  if (t->maxBytes != 0 && t->bytes + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->writeErrno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  EVP_DigestUpdate(t->digest, data, n);
  t->bytes += n;
  return n;
}

std::string hex(const unsigned char* bytes, unsigned int length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

int createNewFile(const std::string& path, unsigned mode) {
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

DownloadResult downloadToFile(const std::string& url, const std::string& path, const DownloadOptions& o) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });

  DownloadResult result;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!digest || !handle || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    result.error = Error{"GET \"" + url + "\": cannot set up the transfer"};
    return result;
  }

  Transfer t;
  t.path = &path;
  t.maxBytes = o.maxBytes;
  t.digest = digest.get();

  // A handle of its own for this one transfer: nothing is shared with other threads.
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string proxy = o.proxy.proxyFor(url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  // Code that runs as root is never redirected to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means direct, the environment is not read again
  if (!o.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
  if (o.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) detail = "time limit exceeded (" + detail + ")";

  if (rc == CURLE_OK && t.okHead && t.fd < 0 && t.createErrno == 0) openFile(&t);  // an empty 200 body
  if (t.fd >= 0) ::close(t.fd);  // a failure to close is of no consequence here

  result.status = t.status;
  result.bytes = t.bytes;
  if (t.createErrno != 0) {
    result.outcome = DownloadOutcome::kCreateFailed;
    result.error = Error{"open " + path + ": " + std::strerror(t.createErrno)};
  } else if (t.tooLarge) {
    result.outcome = DownloadOutcome::kTooLarge;
  } else if (t.refusedBody || (rc == CURLE_OK && !t.okHead && t.status != 0)) {
    result.outcome = DownloadOutcome::kNotOk;
  } else if (rc != CURLE_OK && t.okHead) {
    result.outcome = DownloadOutcome::kCopyFailed;
    result.error = Error{t.writeErrno != 0 ? "write " + path + ": " + std::strerror(t.writeErrno)
                                           : "reading body of " + url + ": " + detail};
  } else if (rc != CURLE_OK || !t.okHead) {
    result.outcome = DownloadOutcome::kNoReply;
    result.error = Error{"GET \"" + url + "\": " + (rc != CURLE_OK ? detail : "no reply")};
  } else {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), md, &length);
    result.outcome = DownloadOutcome::kSaved;
    result.sha256 = hex(md, length);
  }
  return result;
}

}  // namespace tarvek
