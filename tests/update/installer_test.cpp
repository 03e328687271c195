/*
 * Tests applySelfUpdate, the streamed downloadToFile, buildUpdateScript and the lock that
 * serializes installations. The Installer fixture puts a target executable in a directory whose
 * name has a blank and links "self" to it as the running executable. It also provides two fake
 * systemd-run scripts, one recording its arguments and one failing, keeps every installer path in
 * a temporary directory, and records exitProcess instead of exiting. Refused downloads are checked
 * to leave nothing at the download path and request no exit. A successful one leaves the binary
 * and an update script, both mode 0755, plus the recorded systemd-run arguments. Payloads are real
 * executables from the machine padded with zero bytes.
 */
#include "update/installer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "core/config.h"
#include "support/encodings.h"
#include "support/fake_http_server.h"
#include "update/download.h"
#include "update/https_server.h"

namespace tarvek {
namespace {

// applySelfUpdate accepts these uppercase digests, as the successful installs show. downloadToFile
// reports lowercase, so that test compares after asciiLower.
std::string sha256Upper(const std::string& data) { return testing::sha256Hex(data, /*upperCase=*/true); }

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::HttpsServer;
using testing::RawTcpServer;

// An unopenable file reads as an empty string, because the stream yields no characters.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default owner_all makes written scripts executable.
void writeFile(const fs::path& p, const std::string& data, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

// A real executable from the machine, padded past the 1 MiB minimum.
std::string paddedElf(size_t size, const std::string& program = "/bin/true") {
  std::string elf = readFile(program);
  // std::max keeps a program longer than size intact; shorter ones are padded with zero bytes up
  // to size.
  elf.resize(std::max(size, elf.size()), '\0');
  return elf;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarvek-update-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    // The blank in this directory name forces the installer to shell-quote the target in its
    // script.
    fs::create_directories(dir / "opt dir");
    target = dir / "opt dir" / "tarvek-agent";
    writeFile(target, "old");
    // The installer resolves this link to find where to install, which here is target.
    fs::create_symlink(target, dir / "self");
    // Records each argument to dir/args and prints a line, then exits 0.
    writeFile(dir / "systemd-run-ok", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\necho scheduled\n");
    // Writes to stderr and exits 1; the installer quotes that stderr text in its error.
    writeFile(dir / "systemd-run-fail", "#!/bin/sh\necho 'Failed to start transient service unit' >&2\nexit 1\n");
    options.downloadFile = (dir / "tarvek-agent.new").string();
    options.scriptFile = (dir / "agent-update.sh").string();
    options.selfExeLink = (dir / "self").string();
    // Used only when the self link cannot be resolved.
    options.fallbackTarget = (dir / "fallback").string();
    options.systemdRun = (dir / "systemd-run-ok").string();
    options.caFile = TARVEK_FIXTURES_DIR "/tls/cert.pem";
    // Used when applySelfUpdate is given an empty URL.
    options.defaultDownloadURL = https.url("/soft/tarvek-agent");
    options.exitProcess = [this](int status) { exitStatus = status; };
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  fs::path target;
  InstallerOptions options;
  HttpsServer https;
  std::optional<int> exitStatus;
};

TEST_F(Installer, RefusedDownloadsLeaveNoFile) {
  https.serve("/missing", 404, "not found");
  // One byte below the minimum, hence 1048575 in the expected message.
  https.serve("/short", 200, paddedElf(kMinimumDownloadBytes - 1));
  // 3 MiB passes the size check but has no ELF header.
  https.serve("/html", 200, "<html>" + std::string(3 * 1024 * 1024, 'x') + "</html>");
  https.serve("/elf", 200, paddedElf(kMinimumDownloadBytes + 10));
  struct Case {
    std::string url;
    std::optional<std::string> sha;
    std::string want;
  };
  // A 64-character digest of all 'a' is well formed but wrong, so /elf gets as far as the digest
  // comparison. An empty digest string is refused as malformed, unlike nullopt, which omits the
  // digest. Without a digest a plain http URL is refused.
  const Case cases[] = {
      {https.url("/missing"), std::nullopt, "HTTP 404 ao baixar"},
      {https.url("/short"), std::nullopt, "download inválido (1048575 bytes, err=<nil>)"},
      {https.url("/html"), std::nullopt, "download não é um binário ELF válido"},
      {https.url("/elf"), std::string(64, 'a'), "checksum do download não confere"},
      {"http://127.0.0.1:1/soft/tarvek-agent", std::nullopt, "falha ao baixar: download_url precisa usar https"},
      // A checksum that cannot be one is refused before the https rule and any download.
      {"http://127.0.0.1:1/soft/tarvek-agent", std::string(63, 'a'), "falha ao baixar: sha256 inválido"},
      {https.url("/elf"), std::string(63, 'a') + "g", "falha ao baixar: sha256 inválido"},
      {https.url("/elf"), std::string(), "falha ao baixar: sha256 inválido"},
  };
  for (const auto& c : cases) {
    Error e = applySelfUpdate(c.url, c.sha, options);
    EXPECT_EQ(e.message, c.want) << c.url;
    // symlink_status makes a dangling link count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(options.downloadFile))) << c.url;
    EXPECT_FALSE(exitStatus.has_value());
  }
  testing::RefusedPort refused;
  // Only the prefix is checked, since the connection error text comes from the transport.
  Error unreachable = applySelfUpdate("https://127.0.0.1:" + std::to_string(refused.port()) + "/x", std::nullopt, options);
  EXPECT_TRUE(unreachable.message.starts_with("falha ao baixar: ")) << unreachable.message;
}

TEST_F(Installer, DownloadThatDoesNotRunHereIsDeleted) {
  // Passes the size, ELF and checksum checks, then fails its "--version" run.
  std::string otherMachine = paddedElf(kMinimumDownloadBytes);
  otherMachine[18] = '\xB7';  // e_machine: AArch64
  otherMachine[19] = '\0';
  // /bin/false exits with status 1, which the message reports.
  const std::string failing = paddedElf(kMinimumDownloadBytes, "/bin/false");
  // The helper pauses forever, so the version run can only end at versionCheckTimeout.
  const std::string hanging = paddedElf(kMinimumDownloadBytes, TARVEK_HANG_HELPER);
  https.serve("/other", 200, otherMachine);
  https.serve("/failing", 200, failing);
  https.serve("/hanging", 200, hanging);
  // This value appears as "300 ms" in the expected message.
  options.versionCheckTimeout = std::chrono::milliseconds(300);
  struct Case {
    std::string path;
    std::string sha;
    std::string want;
  };
  const Case cases[] = {
      {"/other", sha256Upper(otherMachine), "binário baixado não executa: exec: \"" + options.downloadFile + "\": Exec format error"},
      {"/failing", sha256Upper(failing), "binário baixado não executa: exit status 1"},
      {"/hanging", sha256Upper(hanging), "binário baixado não executa: did not exit within 300 ms"},
  };
  for (const auto& c : cases) {
    Error e = applySelfUpdate(https.url(c.path), c.sha, options);
    EXPECT_EQ(e.message, c.want);
    EXPECT_FALSE(fs::exists(fs::symlink_status(options.downloadFile))) << c.path;
    // A failing version run happens before any update script is written.
    EXPECT_FALSE(fs::exists(options.scriptFile)) << c.path;
    EXPECT_FALSE(exitStatus.has_value());
  }
}

TEST_F(Installer, DownloadPastTheLimitIsCutOffAndDeleted) {
  // Streamed in chunks, so neither side holds the whole body.
  FakeHttpServer plain;
  plain.setHandler([](const httplib::Request&, httplib::Response& res) {
    // Sends 1 MiB chunks until the offset passes the limit plus one chunk, so the client must stop
    // the transfer itself at the limit.
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, 'x');
      if (offset > kMaximumDownloadBytes + chunk.size()) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // A well-formed digest lets plain http through, so the size limit is what fails.
  Error e = applySelfUpdate(plain.url() + "/big", std::string(64, 'a'), options);
  EXPECT_EQ(e.message, "falha ao baixar: arquivo maior que 256 MiB");
  EXPECT_FALSE(fs::exists(fs::symlink_status(options.downloadFile)));
}

TEST_F(Installer, HandsTheCheckedDownloadToSystemd) {
  const std::string elf = paddedElf(kMinimumDownloadBytes);
  // A payload of exactly the minimum size is accepted.
  ASSERT_EQ(elf.size(), kMinimumDownloadBytes);
  https.serve("/soft/tarvek-agent", 200, elf);
  // A link planted at the download path is replaced, not written through.
  writeFile(dir / "victim", "keep");
  // Links at both output paths, so writing through them would change victim.
  fs::create_symlink(dir / "victim", options.downloadFile);
  fs::create_symlink(dir / "victim", options.scriptFile);

  // The empty URL selects defaultDownloadURL, which serves elf.
  Error e = applySelfUpdate("", sha256Upper(elf), options);
  // On success the installer asks to exit with 0; otherwise its error is shown.
  ASSERT_EQ(exitStatus, 0) << e.message;
  EXPECT_EQ(readFile(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(options.downloadFile));
  EXPECT_EQ(readFile(options.downloadFile), elf);
  EXPECT_EQ(fs::status(options.downloadFile).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(options.scriptFile).permissions() & fs::perms::all, fs::perms(0755));
  // Unit name, description, quiet flag, then /bin/sh with the script path, one per line as the
  // fake recorded them.
  EXPECT_EQ(readFile(dir / "args"),
            "--unit=tarvek-agent-update\n--description=Tarvek agent auto-update\n-q\n/bin/sh\n" + options.scriptFile + "\n");
  // The install target holds a blank, so it is quoted for the shell.
  const std::string t = "'" + target.string() + "'";
  EXPECT_EQ(readFile(options.scriptFile), "#!/bin/sh\nsleep 3\nsystemctl stop tarvek-agent 2>/dev/null || true\ncp " +
                                              options.downloadFile + " " + t + "\nchmod +x " + t + "\nrm -f " +
                                              options.downloadFile + "\nsystemctl start tarvek-agent 2>/dev/null || true\n");
}

TEST_F(Installer, PlainHttpOnlyWithAChecksumAndSchedulingFailureKeepsFiles) {
  FakeHttpServer plain;
  const std::string elf = paddedElf(2 * kMinimumDownloadBytes);
  plain.setHandler([&](const httplib::Request&, httplib::Response& res) { res.set_content(elf, "application/octet-stream"); });
  options.systemdRun = (dir / "systemd-run-fail").string();
  // With the link gone, the script below targets fallbackTarget, which has no blank and is written
  // unquoted.
  fs::remove(dir / "self");  // the running executable cannot be named: fallback target
  Error e = applySelfUpdate(plain.url() + "/agent", sha256Upper(elf), options);
  // The failing script's stderr is appended in parentheses after its exit status.
  EXPECT_EQ(e.message, "falha ao agendar update via systemd-run: exit status 1 (Failed to start transient service unit\n)");
  EXPECT_FALSE(exitStatus.has_value());
  // A scheduling failure leaves the checked download and the script in place and requests no exit.
  EXPECT_TRUE(fs::exists(options.downloadFile));
  EXPECT_NE(readFile(options.scriptFile).find("cp " + options.downloadFile + " " + options.fallbackTarget + "\n"),
            std::string::npos);

  // A program that cannot be found fails at exec instead of by exit status.
  options.systemdRun = "tarvek-no-such-program";
  e = applySelfUpdate(plain.url() + "/agent", sha256Upper(elf), options);
  EXPECT_TRUE(e.message.starts_with("falha ao agendar update via systemd-run: exec: ")) << e.message;
}

// The streamed download on its own: the file appears only for a 200 reply
// (an empty one included), redirects lead to https only, and each way of
// failing has its outcome.
TEST(DownloadToFile, OutcomesAndTheFileLeftBehind) {
  HttpsServer https;
  https.serve("/payload", 200, "payload");
  https.serve("/empty", 200, "");
  https.serve("/missing", 404, "not found");
  FakeHttpServer plain;
  plain.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_content("body of the redirect", "text/plain");
    // /to-https redirects to the https payload; every other path redirects back to plain http.
    res.set_header("Location", req.path == "/to-https" ? https.url("/payload") : plain.url() + "/payload");
  });
  // Announces 100 bytes but sends only "abc".
  RawTcpServer cut({.response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});

  char templ[] = "/tmp/tarvek-download-test.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path dir = templ;
  const std::string file = (dir / "download").string();
  struct Case {
    std::string url;
    std::string path;
    uint64_t maxBytes;
    DownloadOutcome want;
    long wantStatus;
    std::optional<std::string> wantFile;  // absent: no file at all
  };
  // A redirect to plain http ends as kNoReply with status 0 and no file. A cap of 4 bytes against
  // the 7-byte payload gives kTooLarge and leaves an empty file. The cut reply keeps its 3 bytes.
  // kNotOk and kCreateFailed leave no file, and kCreateFailed still reports status 200.
  const Case cases[] = {
      {https.url("/payload"), file, 0, DownloadOutcome::kSaved, 200, "payload"},
      {https.url("/empty"), file, 0, DownloadOutcome::kSaved, 200, ""},
      {plain.url() + "/to-https", file, 0, DownloadOutcome::kSaved, 200, "payload"},
      {plain.url() + "/to-plain", file, 0, DownloadOutcome::kNoReply, 0, std::nullopt},
      {https.url("/missing"), file, 0, DownloadOutcome::kNotOk, 404, std::nullopt},
      {https.url("/payload"), file, 4, DownloadOutcome::kTooLarge, 200, ""},
      {cut.url() + "/", file, 0, DownloadOutcome::kCopyFailed, 200, "abc"},
      {https.url("/payload"), (dir / "no-such-dir" / "x").string(), 0, DownloadOutcome::kCreateFailed, 200, std::nullopt},
  };
  DownloadOptions o;
  o.caFile = HttpsServer::caFile();
  o.proxy = {};
  o.timeout = std::chrono::seconds(30);
  for (const auto& c : cases) {
    // Clears the previous case's file so a leftover cannot satisfy this case.
    fs::remove(file);
    o.maxBytes = c.maxBytes;
    DownloadResult got = downloadToFile(c.url, c.path, o);
    EXPECT_EQ(got.outcome, c.want) << c.url;
    EXPECT_EQ(got.status, c.wantStatus) << c.url;
    // A transfer error is expected only for no reply, a cut body or an uncreatable file; a 404 and
    // an oversized body are reported through outcome alone.
    EXPECT_EQ(!got.transfer.ok(), c.want == DownloadOutcome::kNoReply || c.want == DownloadOutcome::kCopyFailed ||
                                         c.want == DownloadOutcome::kCreateFailed)
        << c.url;
    if (c.wantFile) {
      EXPECT_EQ(readFile(c.path), *c.wantFile) << c.url;
      EXPECT_EQ(got.bytes, c.wantFile->size()) << c.url;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.url;
    }
    if (c.want == DownloadOutcome::kSaved) {
      // The reported digest is lowercase hex of the saved bytes.
      EXPECT_EQ(got.sha256, asciiLower(sha256Upper(*c.wantFile))) << c.url;
    }
  }
  fs::remove_all(dir);
}

TEST(UpdateScript, OrdinaryPathIsVerbatim) {
  EXPECT_EQ(buildUpdateScript("/usr/local/bin/tarvek-agent"),
            "#!/bin/sh\n"
            "sleep 3\n"
            "systemctl stop tarvek-agent 2>/dev/null || true\n"
            "cp /tmp/tarvek-agent.new /usr/local/bin/tarvek-agent\n"
            "chmod +x /usr/local/bin/tarvek-agent\n"
            "rm -f /tmp/tarvek-agent.new\n"
            "systemctl start tarvek-agent 2>/dev/null || true\n");
  // The target is wrapped in single quotes, and an embedded quote becomes '\'' so the semicolon
  // and space stay inside one argument.
  EXPECT_NE(buildUpdateScript("/opt/x;rm -rf /'q").find("cp /tmp/tarvek-agent.new '/opt/x;rm -rf /'\\''q'\n"),
            std::string::npos);
}

TEST(UpdateLock, SecondInstallationWaitsForTheFirst) {
  // Two installations against a slow server: the second request starts only after the first ended.
  FakeHttpServer slow;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  slow.setHandler([&](const httplib::Request&, httplib::Response& res) {
    int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inFlight;
    // 503 makes each installation fail right after its request, so the lock's hold time is mostly
    // the 300 ms sleep.
    res.status = 503;
  });
  InstallerOptions o;
  // The expected messages show the 503 status is reported rather than this unusable path.
  o.downloadFile = "/nonexistent-dir/x";
  // Sixty-four zeros form a well-formed digest, which lets plain http through.
  const std::string sha(64, '0');
  std::thread a([&] { EXPECT_EQ(applySelfUpdate(slow.url(), sha, o).message, "HTTP 503 ao baixar"); });
  std::thread b([&] { EXPECT_EQ(applySelfUpdate(slow.url(), sha, o).message, "HTTP 503 ao baixar"); });
  a.join();
  b.join();
  EXPECT_EQ(slow.requestCount(), 2u);
  // One request at most was ever in flight, so the second installation began only after the first
  // finished.
  EXPECT_EQ(maxInFlight.load(), 1);
}

}  // namespace
}  // namespace tarvek
