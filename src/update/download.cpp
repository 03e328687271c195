/*
 * Streams the body of a GET reply into a newly created file while hashing it with SHA-256.
 * downloadToFile builds a client for this one transfer whose head and body callbacks feed a
 * FileSink: the head creates the file only for status 200, and each body piece is size-checked,
 * written in full, then hashed. Afterwards the sink's recorded errors and the reply select one
 * DownloadOutcome.
 */
#include "update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tarvek {
namespace {

// Where the body of a 200 reply goes: a file created when the reply's head
// arrives, and the digest of what was written to it.
struct FileSink {
  const std::string& path;
  uint64_t maxBytes;
  EVP_MD_CTX* digest;
  int fd = -1;
  int createErrno = 0;
  int writeErrno = 0;
  bool tooLarge = false;
  uint64_t bytes = 0;

  bool open(long status) {
    if (status != 200) return false;  // nothing of another reply is written
    fd = createNewFile(path, 0666);
    // errno is saved at once, since later calls may overwrite it before downloadToFile reports the
    // failure.
    if (fd < 0) createErrno = errno;
    return fd >= 0;
  }

  bool write(std::string_view piece) {
    // The bound is checked before any byte of the piece is written: with maxBytes 100 and 90 bytes
    // written, a 20-byte piece sets tooLarge and writes nothing.
    if (maxBytes != 0 && bytes + piece.size() > maxBytes) {
      tooLarge = true;
      return false;
    }
    size_t done = 0;
    while (done < piece.size()) {
      ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeErrno = errno;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    // Hashed only after the whole piece is in the file, so the digest covers exactly the bytes
    // counted.
    EVP_DigestUpdate(digest, piece.data(), piece.size());
    bytes += piece.size();
    return true;
  }
};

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
  DownloadResult result;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A digest that cannot start leaves outcome at its default, kNoReply, with the reason in
  // transfer.
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    result.transfer = Error{"GET \"" + url + "\": cannot set up the digest"};
    return result;
  }

  HttpClientOptions co;
  co.timeout = o.timeout;
  co.maxRedirects = o.maxRedirects;
  co.httpsRedirectsOnly = true;  // code that runs as root is never redirected to plain http
  co.proxy = o.proxy;
  co.caFile = o.caFile;
  // A client of its own for this one transfer: nothing is shared with other threads.
  const HttpClient client(std::move(co));

  FileSink sink{path, o.maxBytes, digest.get()};
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.onHead = [&sink](long status) { return sink.open(status); };
  request.onBody = [&sink](std::string_view piece) { return sink.write(piece); };
  Result<HttpReply> reply = client.send(request);
  if (sink.fd >= 0) ::close(sink.fd);  // a failure to close is of no consequence here

  result.bytes = sink.bytes;
  if (!reply) {
    result.outcome = DownloadOutcome::kNoReply;
    result.transfer = reply.error();
    return result;
  }
  result.status = reply->status;
  // The first matching cause names the outcome, so a create failure is kCreateFailed even if the
  // reply also carries a body error.
  if (sink.createErrno != 0) {
    result.outcome = DownloadOutcome::kCreateFailed;
    result.transfer = Error{"open " + path + ": " + std::strerror(sink.createErrno)};
  } else if (sink.tooLarge) {
    result.outcome = DownloadOutcome::kTooLarge;
  } else if (reply->status != 200) {
    result.outcome = DownloadOutcome::kNotOk;
  } else if (reply->bodyError) {
    result.outcome = DownloadOutcome::kCopyFailed;
    // A failed file write is reported by its errno; otherwise the client's body error stands.
    result.transfer = sink.writeErrno != 0 ? Error{"write " + path + ": " + std::strerror(sink.writeErrno)} : *reply->bodyError;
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
