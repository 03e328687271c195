/*
 * Schedules and runs the daily version check: each round computes the next 03:00 in São Paulo
 * time, sleeps until it, asks the control plane for the latest version and installs a newer one
 * through applySelfUpdate. A failed request or a current version starts the next round; a failed
 * installation ends the loop.
 */
#include "update/daily.h"

#include <optional>

#include "core/log.h"
#include "core/messages.h"
#include "core/version.h"
#include "update/version.h"

namespace tarvek {
namespace {

constexpr char kLogNextCheck[] = "[Update] Proxima checagem diaria de versao: %s (America/Sao_Paulo)";
constexpr char kLogCheckFailed[] = "[Update] Falha na checagem diaria: %v";
constexpr char kLogApplying[] = "[Update] Nova versao %s encontrada na checagem diaria. Aplicando...";
constexpr char kLogUpdateFailed[] = "[Update] Erro no auto-update diario: %v";
constexpr char kLogUpToDate[] = "[Update] Ja estou na versao mais recente (%s)";

}  // namespace

std::optional<TimeZone> systemZoneLookup(const std::string& name) { return TimeZone::load(name); }

date::local_time<std::chrono::nanoseconds> SaoPauloTime::local() const {
  // The zone's offset at that instant, so daylight saving is honoured; without the zone,
  // UTC-03:00, so 06:00 UTC reads as 03:00 local.
  const std::chrono::seconds offset =
      zone ? zone->periodAt(date::floor<std::chrono::seconds>(instant)).offset : kFallbackZoneOffset;
  return date::local_time<std::chrono::nanoseconds>{instant.time_since_epoch() + offset};
}

std::string SaoPauloTime::zoneName() const { return zone ? zone->name() : std::string(kFallbackZoneName); }

std::string SaoPauloTime::text() const {
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(local()));
}

SaoPauloTime timeInSaoPaulo(const DailyUpdateOptions& o) {
  SaoPauloTime t;
  t.instant = std::chrono::time_point_cast<std::chrono::nanoseconds>(o.now());
  if (o.locateZone) t.zone = o.locateZone(kScheduleZoneName);
  return t;
}

SaoPauloTime nextDailyCheck(const DailyUpdateOptions& o) {
  const SaoPauloTime now = timeInSaoPaulo(o);
  // Local midnight of the current date plus three hours: at 10:00 local it is today's 03:00,
  // already past, so the step below moves it to tomorrow's.
  const auto checkLocal = date::floor<date::days>(now.local()) + kDailyCheckHour;
  SaoPauloTime check = now;
  if (now.zone) {
    // A 03:00 that a clock change skips counts as the moment of the change.
    check.instant = now.zone->toSys(checkLocal);
  } else {
    // Without a zone, local time minus the offset is UTC: 03:00 local becomes 06:00 UTC.
    check.instant = SysNanos{checkLocal.time_since_epoch() - kFallbackZoneOffset};
  }
  if (check.instant <= now.instant) check.instant += kDailyCheckStep;
  return check;
}

void dailyUpdateLoop(const HttpClient& client, const DailyUpdateOptions& o) {
  while (!(o.stopRequested && o.stopRequested())) {
    const SaoPauloTime check = nextDailyCheck(o);
    logf(kLogNextCheck, {check.text()});
    const auto wake = std::chrono::time_point_cast<std::chrono::system_clock::duration>(check.instant);
    // A check already due runs at once without sleeping.
    if (o.now() < wake) o.sleepUntil(wake);

    auto reply = requestWithFallback(client, o.controlPlane, "GET", kLatestVersionPath, std::nullopt);
    if (!reply.ok()) {
      logf(kLogCheckFailed, {reply.error()});
      // The next round schedules from the current time, so after a failed check the next attempt
      // is the following 03:00.
      continue;
    }
    // Whatever the status, the reply counts as far as it decodes.
    LatestVersionReply latest;
    (void)decodeLatestVersionReply(reply->body, latest);
    if (latest.LatestVersion.empty() || !compareVersions(latest.LatestVersion, kAgentVersion)) {
      logf(kLogUpToDate, {kAgentVersion});
      continue;
    }
    logf(kLogApplying, {latest.LatestVersion});
    // An empty digest passes no pin, so applySelfUpdate then accepts only an https URL.
    const std::optional<std::string> sha256 =
        latest.Sha256.empty() ? std::nullopt : std::optional<std::string>(latest.Sha256);
    // Returns only when the installation failed; the task ends with it.
    Error error = applySelfUpdate(latest.DownloadURL, sha256, o.installer);
    logf(kLogUpdateFailed, {error});
    return;
  }
}

}  // namespace tarvek
