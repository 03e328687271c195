#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <date/date.h>

#include "core/config.h"
#include "core/control_plane.h"
#include "core/http.h"
#include "update/installer.h"
#include "update/time_zone.h"

namespace tarvek {

inline constexpr char kScheduleZoneName[] = "America/Sao_Paulo";
// Used when the schedule zone cannot be loaded: a fixed UTC-03:00.
inline constexpr char kFallbackZoneName[] = "BRT";
inline constexpr std::chrono::seconds kFallbackZoneOffset{-3 * 3600};
// The daily check runs at this local time of day, and then every 24 hours.
inline constexpr std::chrono::hours kDailyCheckHour{3};
inline constexpr std::chrono::hours kDailyCheckStep{24};

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Finds a zone by name in a time-zone database; nothing when it has none.
using ZoneLookup = std::function<std::optional<TimeZone>(const std::string& name)>;

// The system's time-zone database (/usr/share/zoneinfo). Nothing when the
// zone is missing or its file cannot be read.
std::optional<TimeZone> systemZoneLookup(const std::string& name);

// A point in time and the zone it is seen in.
struct SaoPauloTime {
  SysNanos instant;
  std::optional<TimeZone> zone;  // nothing: the fixed fallback zone

  date::local_time<std::chrono::nanoseconds> local() const;
  std::string zoneName() const;
  // "2026-03-15 03:00:00": the local date and time to the second.
  std::string text() const;
};

// Everything the daily task touches, with the production values.
struct DailyUpdateOptions {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::system_clock::time_point)> sleepUntil = [](std::chrono::system_clock::time_point t) {
    std::this_thread::sleep_until(t);
  };
  ZoneLookup locateZone = systemZoneLookup;
  ControlPlaneSettings controlPlane = ControlPlaneSettings::fromConfig(loadConfig());
  InstallerOptions installer;
  // Asked before each check is scheduled; the production task never stops.
  std::function<bool()> stopRequested;
};

// The current time in America/Sao_Paulo, looked up afresh on every call, or
// in the fixed zone "BRT" (UTC-03:00) when that zone cannot be loaded.
SaoPauloTime timeInSaoPaulo(const DailyUpdateOptions& options = {});

// 03:00:00.000000000 on the current São Paulo date when that is still ahead,
// otherwise that point plus exactly 24 hours.
SaoPauloTime nextDailyCheck(const DailyUpdateOptions& options = {});

// Sleeps until each daily check, asks the control plane for the latest
// version through `client` and installs a newer one. Ends for good after a
// failed installation (a successful one ends the process).
void dailyUpdateLoop(const HttpClient& client, const DailyUpdateOptions& options = {});

}  // namespace tarvek
