// Tenant bootstrap against the real Engine: a tenant container of the test
// image with a `python3` on its PATH (a shell that runs the script) and the
// bootstrap script at its fixed path, both uploaded through the Engine's
// archive API before the container starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "commands/bootstrap.h"
#include "commands/dispatcher.h"
#include "support/docker_engine_fixture.h"
#include "support/encodings.h"

namespace tarvek {
namespace {

using testing::base64;

// A ustar archive of directories and files, enough for the Engine's upload.
class Tar {
 public:
  // Directory entries get a trailing slash and type flag 5; files get type flag 0.
  void directory(const std::string& name) { entry(name + "/", "", 0755, '5'); }
  void file(const std::string& name, const std::string& content, int mode) { entry(name, content, mode, '0'); }
  // Two zero-filled 512-byte blocks mark the end of the archive.
  std::string finish() && { return std::move(data_) + std::string(1024, '\0'); }

 private:
  // Writes one 512-byte header: the name at offset 0, the octal mode, zero owner, group and time,
  // the size as eleven octal digits at 124, the type flag at 156, and the ustar magic and version
  // at 257 and 263. The checksum field is set to spaces before all header bytes are summed, then
  // overwritten with six octal digits. Content is padded to a 512-byte multiple: 700 bytes get
  // (512 - 188) % 512 = 324 zeros, and 512 bytes get none.
  void entry(const std::string& name, const std::string& content, int mode, char type) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    data_.append(h, sizeof h);
    data_ += content;
    data_.append((512 - content.size() % 512) % 512, '\0');
  }
  std::string data_;
};

// Runs against a real Engine; SetUp points the command context at the fixture's socket so that
// executeCommand talks to it.
class BootstrapEngine : public testing::RealDockerEngine {
 protected:
  void SetUp() override {
    RealDockerEngine::SetUp();
    context.dockerSocket = socket_;
  }

  // A running tenant container "odoo_<tenant>" whose bootstrap script is
  // `script` (run by the shell). The tenant identifier.
  std::string tenantContainer(const std::string& role, const std::string& script, bool run = true) {
    const std::string tenant = uniqueName(role);
    const std::string id = create("odoo_" + tenant, {"sleep", "600"});
    EXPECT_FALSE(id.empty());
    Tar tar;
    std::string dir;
    // The archive is extracted at the root, so the script path loses its leading slash, and each
    // of its parent directories is added first, shallowest first.
    const std::string scriptPath = std::string(kBootstrapScriptPath).substr(1);
    for (size_t slash = scriptPath.find('/'); slash != std::string::npos; slash = scriptPath.find('/', slash + 1)) {
      tar.directory(scriptPath.substr(0, slash));
    }
    tar.directory("usr/bin");
    // A python3 that hands its arguments to sh, so the script runs as a shell script with its own
    // path as $0 and the payload as $1.
    tar.file("usr/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
    tar.file(scriptPath, script, 0644);
    auto uploaded = dockerSocketHTTPStatus("PUT", "/containers/" + escapePathSegment(id) + "/archive?path=%2F",
                                           std::move(tar).finish(), socket_);
    if (!uploaded) {
      ADD_FAILURE() << uploaded.error().message;
    } else {
      EXPECT_EQ(uploaded->status, 200) << uploaded->body;
    }
    // With run false the container exists but stays stopped, which the exec-creation test relies
    // on.
    if (run) start(id);
    return tenant;
  }

  // Runs bootstrap_tenant on the target with the payload as its one argument.
  CommandResult bootstrap(const std::string& target, const std::string& payload) {
    CommandArgs args;
    args.table = nlohmann::json{{"payload", payload}};
    return executeCommand("boot-1", "bootstrap_tenant", target, args, context);
  }

  static std::string payloadFor(const std::string& tenant, const std::string& mode = "sync") {
    return base64(R"({"tenant_id":")" + tenant + R"(","mode":")" + mode + R"(","admin_email":"ops@acme.example"})");
  }

  CommandContext context;
};

TEST_F(BootstrapEngine, AcknowledgedRunReturnsTheTrimmedStandardOutput) {
  // Standard error around a standard output long enough to come in many
  // frames; the script echoes what it was called with.
  const std::string tenant = tenantContainer("ok", R"(echo "bootstrap starting" >&2
printf '\n  {"ok": true, "script": "%s", "payload": "%s", "pad": "' "$0" "$1"
head -c 150000 /dev/zero | tr '\0' x
echo "halfway" >&2
printf '"}\n\n'
echo "bootstrap done" >&2
)");
  const std::string payload = payloadFor(tenant, "ready");
  CommandResult r = bootstrap("odoo_" + tenant, payload);
  ASSERT_TRUE(r.Success) << r.Error;
  // Standard error is left out, the leading newline and blanks and the trailing blank lines are
  // trimmed, and the 150000-byte padding arrives whole.
  EXPECT_EQ(r.Output, R"({"ok": true, "script": ")" + std::string(kBootstrapScriptPath) + R"(", "payload": ")" +
                          payload + R"(", "pad": ")" + std::string(150000, 'x') + "\"}");
  EXPECT_EQ(r.Error, "");
}

TEST_F(BootstrapEngine, FailedOrUnacknowledgedRunsAreRefused) {
  struct Case {
    const char* role;
    const char* script;
    const char* error;
  };
  // A nonzero exit fails even with acknowledging output. Output that is not a lone JSON object
  // with ok true, including one sent only to standard error, is not acknowledged.
  const Case cases[] = {
      {"exit1", "echo '{\"ok\": true}'\necho 'cannot reach the database' >&2\nexit 1\n", kErrNotConfirmed},
      {"logline", "echo 'syncing tenant'\necho '{\"ok\": true}'\n", kErrNotAcknowledged},
      {"notok", "echo '{\"ok\": false, \"reason\": \"quota\"}'\n", kErrNotAcknowledged},
      {"silent", "echo '{\"ok\": true}' >&2\n", kErrNotAcknowledged},
  };
  for (const auto& c : cases) {
    const std::string tenant = tenantContainer(c.role, c.script);
    CommandResult r = bootstrap("odoo_" + tenant, payloadFor(tenant));
    EXPECT_FALSE(r.Success) << c.role;
    EXPECT_EQ(r.Error, c.error) << c.role;
    EXPECT_EQ(r.Output, "") << c.role;
  }
}

// Both a stopped container and an absent one fail at the first Engine step.
TEST_F(BootstrapEngine, ContainerMissingOrStoppedFailsAtExecCreation) {
  const std::string stopped = tenantContainer("stopped", "echo '{\"ok\": true}'\n", /*run=*/false);
  CommandResult r = bootstrap("odoo_" + stopped, payloadFor(stopped));
  EXPECT_EQ(r.Error, kErrExecCreate);

  const std::string absent = uniqueName("absent");
  r = bootstrap("odoo_" + absent, payloadFor(absent));
  EXPECT_EQ(r.Error, kErrExecCreate);
}

}  // namespace
}  // namespace tarvek
