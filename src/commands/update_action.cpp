/*
 * Runs the self-update command. When a latest version is given and compareVersions(latest,
 * current) is false, the action only reports the current and latest versions. Otherwise it passes
 * the download URL, and the checksum when one was sent, to the installer. Any return from the
 * installer becomes the command's update failure.
 */
#include "commands/actions.h"
#include "commands/args.h"
#include "core/format.h"
#include "core/version.h"
#include "update/version.h"

namespace tarvek {
namespace {

constexpr char kErrUpdate[] = "Falha no update: %v";
constexpr char kOutUpToDate[] = "Ja esta na versao %s (latest %s)";

}  // namespace

void runUpdateAgent(const CommandRequest& r, CommandResult& out) {
  const std::string latest = argStr(r.args, "latest_version");
  const std::string url = argStr(r.args, "download_url");
  const std::string sha256 = argStr(r.args, "sha256");
  if (!latest.empty() && !compareVersions(latest, kAgentVersion)) {
    out.Output = formatText(kOutUpToDate, {kAgentVersion, latest});
    return;
  }
  // On success the installer ends the process; it returns only with an error.
  Error error = applySelfUpdate(url, sha256.empty() ? std::nullopt : std::optional<std::string>(sha256),
                                r.context.installer);
  fail(out, formatText(kErrUpdate, {error}));
}

}  // namespace tarvek
