#include "update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/format.h"
#include "core/http.h"
#include "core/log.h"
#include "update/download.h"

extern char** environ;

namespace tarvek {
namespace {

constexpr char kLogDownloading[] = "[Update] Nova versão disponível. Baixando de %s";
constexpr char kLogRestarting[] = "[Update] Reiniciando para nova versão em %s...";
constexpr char kErrDownload[] = "falha ao baixar: %v";
constexpr char kErrNeedsHttps[] = "falha ao baixar: download_url precisa usar https";
constexpr char kErrBadSha256[] = "falha ao baixar: sha256 inválido";
constexpr char kErrTooLarge[] = "falha ao baixar: arquivo maior que 256 MiB";
constexpr char kErrDoesNotRun[] = "binário baixado não executa: %s";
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
  Result<void> outcome;  // failed: "exit status N", a signal, a time-out, or why it could not start
  std::string output;    // standard output and error together, when collected
};

std::string exitReason(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "signal: " + std::string(strsignal(WTERMSIG(status)));
  return "wait status " + std::to_string(status);
}

// Runs a program directly (no shell), found through PATH, with standard input
// from /dev/null. With `collectOutput`, waits for it and returns its standard
// output and error together; otherwise both go to /dev/null and, with a
// `limit`, the program is killed once the limit has passed.
ProcessResult runProgram(const std::vector<std::string>& args, bool collectOutput,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ProcessResult result;
  int pipeFds[2] = {-1, -1};
  if (collectOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.outcome = Error{std::string("pipe: ") + std::strerror(errno)};
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (collectOutput) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = 0;
  // A file just written may still be open for writing in a child that another
  // thread is starting at this moment (until that child's exec closes it).
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  posix_spawn_file_actions_destroy(&fa);
  if (collectOutput) ::close(pipeFds[1]);
  if (rc != 0) {
    if (collectOutput) ::close(pipeFds[0]);
    result.outcome = Error{"exec: \"" + args[0] + "\": " + std::strerror(rc)};
    return result;
  }
  if (collectOutput) {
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
  }
  int status = 0;
  if (limit) {
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) {
        result.outcome = Error{std::string("wait: ") + std::strerror(errno)};
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.outcome = Error{"did not exit within " + std::to_string(limit->count()) + " ms"};
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.outcome = Error{std::string("wait: ") + std::strerror(errno)};
        return result;
      }
    }
  }
  std::string reason = exitReason(status);
  if (!reason.empty()) result.outcome = Error{reason};
  return result;
}

// Whether the file begins with the ELF magic.
bool hasElfMagic(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  size_t got = 0;
  while (got < sizeof magic) {
    ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof magic && std::memcmp(magic, "\x7F" "ELF", 4) == 0;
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

  // A checksum that cannot be one pins nothing: refused before anything else,
  // so it can never open the way to a plain http download.
  if (expectedSha256 && !isSha256Hex(*expectedSha256)) return Error{kErrBadSha256};
  // Code that is run as root comes over https, or is pinned by its digest.
  if (!expectedSha256 && asciiLower(url.substr(0, 8)) != "https://") return Error{kErrNeedsHttps};

  DownloadOptions download;
  download.timeout = o.timeout;
  download.caFile = o.caFile;
  download.maxBytes = o.maxDownloadBytes;
  DownloadResult got = downloadToFile(url, o.downloadFile, download);
  switch (got.outcome) {
    case DownloadOutcome::kNoReply:
      return Error{formatText(kErrDownload, {got.transfer})};
    case DownloadOutcome::kNotOk:
      return Error{formatText(kErrStatus, {got.status})};
    case DownloadOutcome::kCreateFailed:
      return Error{formatText(kErrCreate, {got.transfer})};
    case DownloadOutcome::kTooLarge:
      ::unlink(o.downloadFile.c_str());
      return Error{kErrTooLarge};
    case DownloadOutcome::kCopyFailed:
    case DownloadOutcome::kSaved:
      break;
  }
  if (!got.transfer || got.bytes < kMinimumDownloadBytes) {
    ::unlink(o.downloadFile.c_str());
    return Error{formatText(kErrInvalid, {static_cast<unsigned long long>(got.bytes), got.transfer})};
  }

  if (::chmod(o.downloadFile.c_str(), 0755) != 0) {
    return Error{formatText(kErrChmod, {osError("chmod", o.downloadFile, errno)})};
  }
  if (!hasElfMagic(o.downloadFile)) {
    ::unlink(o.downloadFile.c_str());
    return Error{kErrNotElf};
  }
  if (expectedSha256 && got.sha256 != asciiLower(*expectedSha256)) {
    ::unlink(o.downloadFile.c_str());
    return Error{kErrChecksum};
  }
  // A file that is an executable but cannot run on this node (another
  // architecture, a missing library) would replace the agent and leave the
  // node with nothing that can update it again.
  ProcessResult probe = runProgram({o.downloadFile, "--version"}, /*collectOutput=*/false, o.versionCheckTimeout);
  if (!probe.outcome) {
    ::unlink(o.downloadFile.c_str());
    return Error{formatText(kErrDoesNotRun, {probe.outcome})};
  }

  const std::string script = buildUpdateScript(target, o.downloadFile);
  int sfd = createNewFile(o.scriptFile, 0755);
  if (sfd < 0) return Error{formatText(kErrScript, {osError("open", o.scriptFile, errno)})};
  size_t written = 0;
  int writeErr = 0;
  bool scriptWritten = writeAll(sfd, script.data(), script.size(), &written, &writeErr);
  bool scriptMode = ::fchmod(sfd, 0755) == 0;
  if (!scriptMode) writeErr = errno;
  ::close(sfd);
  if (!scriptWritten || !scriptMode) {
    return Error{formatText(kErrScript, {osError("write", o.scriptFile, writeErr)})};
  }

  logf(kLogRestarting, {target});
  ProcessResult run = runProgram({o.systemdRun, "--unit=tarvek-agent-update", "--description=Tarvek agent auto-update",
                                  "-q", "/bin/sh", o.scriptFile},
                                 /*collectOutput=*/true);
  if (!run.outcome) return Error{formatText(kErrSchedule, {run.outcome, run.output})};

  if (o.exitProcess) {
    o.exitProcess(0);
  } else {
    ::_exit(0);
  }
  // Only reached when a test's exit function returns.
  return Error{};
}

}  // namespace tarvek
