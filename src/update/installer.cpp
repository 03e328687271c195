#include "update/installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/format.h"
#include "core/http.h"
#include "core/log.h"

extern char** environ;

namespace tarvek {
namespace {

constexpr char kLogDownloading[] = "[Update] Nova versão disponível. Baixando de %s";
constexpr char kLogRestarting[] = "[Update] Reiniciando para nova versão em %s...";
constexpr char kErrDownload[] = "falha ao baixar: %v";
constexpr char kErrNeedsHttps[] = "falha ao baixar: download_url precisa usar https";
constexpr char kErrStatus[] = "HTTP %d ao baixar";
constexpr char kErrCreate[] = "falha ao criar arquivo: %v";
constexpr char kErrInvalid[] = "download inválido (%d bytes, err=%v)";
constexpr char kErrChmod[] = "chmod falhou: %v";
constexpr char kErrNotElf[] = "download não é um binário ELF válido";
constexpr char kErrChecksum[] = "checksum do download não confere";
constexpr char kErrScript[] = "falha ao escrever script: %v";
constexpr char kErrSchedule[] = "falha ao agendar update via systemd-run: %v (%s)";

std::mutex gInstallMutex;

std::string osError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// The target as one shell word: unchanged when it holds only bytes that mean
// nothing to the shell, else single-quoted.
std::string shellWord(const std::string& text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '+' || c == '-')) plain = false;
  }
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Removes whatever is at `path`, then creates a new file there; never opens
// an existing file and never follows a link.
int createNew(const std::string& path, mode_t mode) {
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool writeAll(int fd, const char* data, size_t size, size_t* written, int* err) {
  *written = 0;
  while (*written < size) {
    ssize_t n = ::write(fd, data + *written, size - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string installTarget(const InstallerOptions& o) {
  char buf[4096];
  ssize_t n = ::readlink(o.selfExeLink.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return o.fallbackTarget;
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable still names its old path, marked as deleted.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path.empty() || path.front() != '/' ? o.fallbackTarget : path;
}

struct ProcessResult {
  std::optional<std::string> error;  // "exit status N" or why it could not start
  std::string output;                // standard output and error together
};

ProcessResult runProgram(const std::vector<std::string>& args) {
  ProcessResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    result.error = "exec: \"" + args[0] + "\": " + std::strerror(rc);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = "signal: " + std::string(strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace

bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

std::string buildUpdateScript(const std::string& target, const std::string& downloadFile) {
  const std::string t = shellWord(target);
  const std::string d = shellWord(downloadFile);
  return "#!/bin/sh\n"
         "sleep 3\n"
         "systemctl stop tarvek-agent 2>/dev/null || true\n"
         "cp " + d + " " + t + "\n"
         "chmod +x " + t + "\n"
         "rm -f " + d + "\n"
         "systemctl start tarvek-agent 2>/dev/null || true\n";
}

Error applySelfUpdate(const std::string& downloadURL, const std::optional<std::string>& expectedSha256,
                      const InstallerOptions& o) {
  std::lock_guard<std::mutex> lock(gInstallMutex);

  const std::string target = installTarget(o);
  const std::string url = downloadURL.empty() ? o.defaultDownloadURL : downloadURL;
  logf(kLogDownloading, {url});

  // Code that is run as root comes over https, or is pinned by its digest.
  if (!expectedSha256 && asciiLower(url.substr(0, 8)) != "https://") return Error{kErrNeedsHttps};

  HttpClientOptions httpOptions;
  httpOptions.timeout = o.timeout;
  httpOptions.httpsRedirectsOnly = true;
  httpOptions.caFile = o.caFile;
  HttpClient client(httpOptions);
  auto reply = client.send({"GET", url, {}, std::nullopt});
  if (!reply.ok()) return Error{formatText(kErrDownload, {reply.error()})};
  if (reply->status != 200) return Error{formatText(kErrStatus, {reply->status})};

  int fd = createNew(o.downloadFile, 0666);
  if (fd < 0) return Error{formatText(kErrCreate, {osError("open", o.downloadFile, errno)})};
  size_t written = 0;
  int writeErr = 0;
  bool copied = writeAll(fd, reply->body.data(), reply->body.size(), &written, &writeErr);
  ::close(fd);
  std::optional<Error> copyError;
  if (!copied) copyError = Error{osError("write", o.downloadFile, writeErr)};
  else if (reply->bodyError) copyError = reply->bodyError;
  if (copyError || written < kMinimumDownloadBytes) {
    ::unlink(o.downloadFile.c_str());
    return Error{formatText(kErrInvalid, {static_cast<unsigned long long>(written), copyError})};
  }
  reply->body.clear();
  reply->body.shrink_to_fit();

  if (::chmod(o.downloadFile.c_str(), 0755) != 0) {
    return Error{formatText(kErrChmod, {osError("chmod", o.downloadFile, errno)})};
  }

  std::string content;
  {
    std::ifstream in(o.downloadFile, std::ios::binary);
    if (in) content.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) content.clear();
  }
  if (content.size() < 4 || std::memcmp(content.data(), "\x7F" "ELF", 4) != 0) {
    ::unlink(o.downloadFile.c_str());
    return Error{kErrNotElf};
  }
  if (expectedSha256 && sha256Hex(content) != asciiLower(*expectedSha256)) {
    ::unlink(o.downloadFile.c_str());
    return Error{kErrChecksum};
  }
  content.clear();
  content.shrink_to_fit();

  const std::string script = buildUpdateScript(target, o.downloadFile);
  int sfd = createNew(o.scriptFile, 0755);
  if (sfd < 0) return Error{formatText(kErrScript, {osError("open", o.scriptFile, errno)})};
  bool scriptWritten = writeAll(sfd, script.data(), script.size(), &written, &writeErr);
  bool scriptMode = ::fchmod(sfd, 0755) == 0;
  if (!scriptMode) writeErr = errno;
  ::close(sfd);
  if (!scriptWritten || !scriptMode) {
    return Error{formatText(kErrScript, {osError("write", o.scriptFile, writeErr)})};
  }

  logf(kLogRestarting, {target});
  ProcessResult run = runProgram({o.systemdRun, "--unit=tarvek-agent-update", "--description=Tarvek agent auto-update",
                                  "-q", "/bin/sh", o.scriptFile});
  if (run.error) return Error{formatText(kErrSchedule, {*run.error, run.output})};

  if (o.exitProcess) {
    o.exitProcess(0);
  } else {
    ::_exit(0);
  }
  // Only reached when a test's exit function returns.
  return Error{};
}

}  // namespace tarvek
