#include "update/time_zone.h"

#include <algorithm>
#include <array>
#include <exception>

#include <date/ptz.h>

#include "core/files.h"

namespace tarvek {
namespace {

using std::chrono::seconds;

// A zone file holds a few kilobytes; anything near this is not one.
constexpr size_t kMaxZoneFileBytes = 1024 * 1024;
constexpr size_t kHeaderBytes = 44;

// The ends of time as far as a zone goes: some 31,700 years either side of
// 1970, far beyond any real instant and within the calendar's years, so the
// zone's rule is never asked about a year it cannot count.
constexpr date::sys_seconds kEarliest{seconds{-1000000000000}};
constexpr date::sys_seconds kLatest{seconds{1000000000000}};

// "America/Sao_Paulo", "Etc/GMT+3": names of letters, digits, "_", "+" and
// "-" joined by "/". Nothing that could leave the directory.
bool isZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  char previous = '/';
  for (char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '+' || c == '-';
    if (!plain && !(c == '/' && previous != '/')) return false;
    previous = c;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool has(uint64_t n) const { return n <= bytes_.size() - pos_; }
  size_t pos() const { return pos_; }
  void skip(uint64_t n) { pos_ += static_cast<size_t>(n); }
  uint8_t byte() { return static_cast<uint8_t>(bytes_[pos_++]); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  int64_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return static_cast<int64_t>(v);
  }
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Bytes of the data block that follows, with times of `timeBytes` each.
  uint64_t blockBytes(uint64_t timeBytes) const {
    return timecnt * timeBytes + timecnt + typecnt * 6ULL + charcnt + leapcnt * (timeBytes + 4) + isstdcnt + isutcnt;
  }
};

std::optional<Header> readHeader(Reader& in) {
  if (!in.has(kHeaderBytes) || in.rest().substr(0, 4) != "TZif") return std::nullopt;
  in.skip(4);
  Header h;
  h.version = static_cast<char>(in.byte());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  if (h.typecnt == 0) return std::nullopt;
  return h;
}

}  // namespace

std::optional<TimeZone> TimeZone::load(const std::string& name, const std::string& dir) {
  if (!isZoneName(name)) return std::nullopt;
  auto bytes = readFile(dir + "/" + name, kMaxZoneFileBytes);
  if (!bytes) return std::nullopt;
  return parse(name, *bytes);
}

std::optional<TimeZone> TimeZone::parse(std::string name, std::string_view bytes) {
  Reader in(bytes);
  auto header = readHeader(in);
  if (!header) return std::nullopt;
  uint64_t timeBytes = 4;
  if (header->version >= '2') {
    // The first block, with 32-bit times, is only there for old readers.
    if (!in.has(header->blockBytes(4))) return std::nullopt;
    in.skip(header->blockBytes(4));
    header = readHeader(in);
    if (!header) return std::nullopt;
    timeBytes = 8;
  }
  const Header& h = *header;
  if (!in.has(h.blockBytes(timeBytes))) return std::nullopt;

  TimeZone zone;
  zone.name_ = std::move(name);
  std::vector<int64_t> times(h.timecnt);
  for (size_t i = 0; i < times.size(); ++i) {
    times[i] = timeBytes == 8 ? in.i64() : in.i32();
    if (i > 0 && times[i] <= times[i - 1]) return std::nullopt;
  }
  std::vector<uint8_t> typeOf(h.timecnt);
  for (auto& index : typeOf) {
    index = in.byte();
    if (index >= h.typecnt) return std::nullopt;
  }
  std::vector<seconds> typeOffsets(h.typecnt);
  for (auto& offset : typeOffsets) {
    offset = seconds{in.i32()};
    in.skip(2);  // the daylight-saving flag and the abbreviation's index
    if (offset < std::chrono::hours{-26} || offset > std::chrono::hours{26}) return std::nullopt;
  }
  in.skip(h.charcnt + h.leapcnt * (timeBytes + 4) + h.isstdcnt + h.isutcnt);
  // Some zone compilers write a first change at the dawn of time (-2^59):
  // what it brings in is the offset from the beginning. Changes beyond the
  // far end are never reached.
  zone.initialOffset_ = typeOffsets[0];
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] <= kEarliest.time_since_epoch().count()) {
      zone.initialOffset_ = typeOffsets[typeOf[i]];
    } else if (times[i] < kLatest.time_since_epoch().count()) {
      zone.transitions_.push_back(times[i]);
      zone.offsets_.push_back(typeOffsets[typeOf[i]]);
    }
  }

  // Version 2 and later end with the rule for the times after the last
  // transition, as a POSIX TZ text between two line feeds (empty: none).
  if (timeBytes == 8) {
    std::string_view footer = in.rest();
    if (footer.size() < 2 || footer.front() != '\n') return std::nullopt;
    size_t end = footer.find('\n', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string rule(footer.substr(1, end - 1));
    if (!rule.empty()) {
      try {
        zone.rule_ = std::make_shared<const Posix::time_zone>(rule);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return zone;
}

TimeZone::Period TimeZone::periodAt(date::sys_seconds t) const {
  t = std::clamp(t, kEarliest, kLatest - seconds{1});
  const int64_t at = t.time_since_epoch().count();
  auto next = std::upper_bound(transitions_.begin(), transitions_.end(), at);
  const date::sys_seconds lastChange =
      transitions_.empty() ? kEarliest : date::sys_seconds{seconds{transitions_.back()}};
  if (next == transitions_.end() && rule_) {
    // The rule's own periods, cut at the last transition of the table.
    date::sys_info info = rule_->get_info(t);
    return {std::min(std::max(info.begin, lastChange), t), std::min(std::max(info.end, t + seconds{1}), kLatest),
            info.offset};
  }
  date::sys_seconds end = next == transitions_.end() ? kLatest : date::sys_seconds{seconds{*next}};
  if (next == transitions_.begin()) return {kEarliest, end, initialOffset_};
  const auto i = static_cast<size_t>(next - transitions_.begin()) - 1;
  return {date::sys_seconds{seconds{transitions_[i]}}, end, offsets_[i]};
}

date::sys_seconds TimeZone::toSys(date::local_seconds t) const {
  const date::sys_seconds asUtc{std::clamp(t.time_since_epoch(), kEarliest.time_since_epoch() + date::days{2},
                                           kLatest.time_since_epoch() - date::days{2})};
  // Offsets stay within a day of UTC, so the local time belongs to the period
  // in force at its own figures read as UTC, or to one next to it.
  const Period here = periodAt(asUtc);
  std::array<Period, 3> candidates{periodAt(here.begin - seconds{1}), here, periodAt(here.end)};
  std::optional<date::sys_seconds> earliest;
  seconds smallest = here.offset;
  for (const Period& p : candidates) {
    const date::sys_seconds s = asUtc - p.offset;
    if (p.begin <= s && s < p.end && (!earliest || s < *earliest)) earliest = s;
    smallest = std::min(smallest, p.offset);
  }
  if (earliest) return *earliest;
  // Skipped by a change: read with the offset of before the change, the
  // local time falls after it, in the period the change began.
  return periodAt(asUtc - smallest).begin;
}

}  // namespace tarvek
