#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace Posix {
class time_zone;
}

namespace tarvek {

// Where the system keeps its compiled time-zone files (Debian's tzdata).
inline constexpr char kZoneInfoDir[] = "/usr/share/zoneinfo";

// A zone of the system's time-zone database, read from its compiled file
// (the TZif format of RFC 8536): the UTC offsets it has had since each of its
// transitions, and the rule it follows after the last one. Enough to see an
// instant in local time and to find the instant of a local time.
//
// Read here rather than through the date library's tz database because
// Debian ships that part only as a shared library built against the shared
// libstdc++, which the release executable, linking libstdc++ statically,
// would load as a second C++ runtime.
class TimeZone {
 public:
  // The zone called `name` (such as "America/Sao_Paulo") in `dir`. Nothing
  // when the name is not a plain zone name, the file is missing, or it does
  // not read as a zone file.
  static std::optional<TimeZone> load(const std::string& name, const std::string& dir = kZoneInfoDir);
  // The zone read from the bytes of a zone file; nothing when they are not one.
  static std::optional<TimeZone> parse(std::string name, std::string_view bytes);

  const std::string& name() const { return name_; }

  // The offset from UTC in force at `t`, and the instants it holds between.
  struct Period {
    date::sys_seconds begin;
    date::sys_seconds end;  // excluded
    std::chrono::seconds offset;
  };
  Period periodAt(date::sys_seconds t) const;

  // The instant of a local time. When a clock change repeats that local time
  // it is the earlier of the two; when a change skips it, the moment of the
  // change.
  date::sys_seconds toSys(date::local_seconds t) const;

 private:
  std::string name_;
  std::vector<int64_t> transitions_;           // UTC seconds, ascending
  std::vector<std::chrono::seconds> offsets_;  // in force from the transition of the same index
  std::chrono::seconds initialOffset_{0};      // before the first transition
  std::shared_ptr<const Posix::time_zone> rule_;  // after the last transition; none: its offset stays
};

}  // namespace tarvek
