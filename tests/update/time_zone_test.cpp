#include "update/time_zone.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvek {
namespace {

using namespace std::chrono;

// "2026-03-15 06:00:00" as a UTC or a local time.
template <class TimePoint>
TimePoint parsed(const std::string& text) {
  std::istringstream in(text);
  TimePoint t;
  in >> date::parse("%Y-%m-%d %H:%M:%S", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}
date::sys_seconds utc(const std::string& text) { return parsed<date::sys_seconds>(text); }
date::local_seconds local(const std::string& text) { return parsed<date::local_seconds>(text); }

TEST(TimeZone, OffsetsOfTheSystemsZones) {
  struct Case {
    const char* zone;
    const char* utc;
    seconds offset;
  };
  const Case cases[] = {
      {"America/Sao_Paulo", "2026-03-15 12:00:00", -3h},
      {"America/Sao_Paulo", "2019-01-10 04:00:00", -2h},  // its last summer time
      {"America/Sao_Paulo", "2019-02-17 01:59:59", -2h},
      {"America/Sao_Paulo", "2019-02-17 02:00:00", -3h},  // the moment it ended
      {"America/Sao_Paulo", "1900-01-01 00:00:00", -(3h + 6min + 28s)},  // local mean time before the first change
      {"America/New_York", "2026-07-01 12:00:00", -4h},  // past the table: the zone's rule
      {"America/New_York", "2026-12-16 12:00:00", -5h},
      {"America/New_York", "2026-03-08 06:59:59", -5h},
      {"America/New_York", "2026-03-08 07:00:00", -4h},
      {"Australia/Sydney", "2026-01-15 00:00:00", 11h},  // summer in the south
      {"Australia/Sydney", "2026-07-15 00:00:00", 10h},
      {"Asia/Kolkata", "2026-12-16 00:00:00", 5h + 30min},
      {"Etc/GMT+3", "2026-12-16 00:00:00", -3h},  // no transitions at all, only a rule
      {"UTC", "2026-12-16 00:00:00", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    auto zone = TimeZone::load(c.zone);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->name(), c.zone);
    TimeZone::Period p = zone->periodAt(utc(c.utc));
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_LE(p.begin, utc(c.utc));
    EXPECT_GT(p.end, utc(c.utc));
  }
}

TEST(TimeZone, LocalTimesRepeatedOrSkippedByAClockChange) {
  struct Case {
    const char* zone;
    const char* local;
    const char* want;  // UTC
  };
  const Case cases[] = {
      {"America/Sao_Paulo", "2026-03-15 03:00:00", "2026-03-15 06:00:00"},
      {"America/Sao_Paulo", "2019-01-10 03:00:00", "2019-01-10 05:00:00"},
      // Summer time ended 2019-02-17 00:00 local: 23:00-23:59 of the 16th came twice.
      {"America/Sao_Paulo", "2019-02-16 23:30:00", "2019-02-17 01:30:00"},
      // It began 2018-11-04 00:00 local, which was skipped to 01:00.
      {"America/Sao_Paulo", "2018-11-04 00:30:00", "2018-11-04 03:00:00"},
      {"America/New_York", "2026-03-08 02:30:00", "2026-03-08 07:00:00"},  // skipped
      {"America/New_York", "2026-11-01 01:30:00", "2026-11-01 05:30:00"},  // repeated: the earlier
      {"America/New_York", "2026-11-01 02:00:00", "2026-11-01 07:00:00"},
      {"Australia/Sydney", "2026-10-04 02:30:00", "2026-10-03 16:00:00"},  // skipped
      {"Australia/Sydney", "2026-04-05 02:30:00", "2026-04-04 15:30:00"},  // repeated: the earlier
      {"Asia/Kolkata", "2026-12-16 03:00:00", "2026-12-15 21:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    auto zone = TimeZone::load(c.zone);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->toSys(local(c.local)), utc(c.want));
  }
}

// A version 2 zone file with the given transitions (each with its offset)
// and footer rule, built as the zone compiler lays it out.
std::string zoneFile(const std::vector<std::pair<int64_t, int32_t>>& changes, int32_t initial,
                     const std::string& rule, char version = '2') {
  auto u32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  auto header = [&](std::string& out, uint32_t timecnt, uint32_t typecnt) {
    out += "TZif";
    out.push_back(version);
    out.append(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, timecnt, typecnt, 4u}) u32(out, count);
  };
  auto block = [&](std::string& out, int timeBytes) {
    for (const auto& change : changes) {
      if (timeBytes == 8) u32(out, static_cast<uint32_t>(static_cast<uint64_t>(change.first) >> 32));
      u32(out, static_cast<uint32_t>(change.first));
    }
    for (size_t i = 0; i < changes.size(); ++i) out.push_back(static_cast<char>(i + 1));
    u32(out, static_cast<uint32_t>(initial));
    out += std::string("\0\0", 2);
    for (const auto& change : changes) {
      u32(out, static_cast<uint32_t>(change.second));
      out += std::string("\0\0", 2);
    }
    out += std::string("ABC\0", 4);
  };
  const auto types = static_cast<uint32_t>(changes.size() + 1);
  std::string out;
  header(out, static_cast<uint32_t>(changes.size()), types);
  block(out, 4);
  if (version >= '2') {
    header(out, static_cast<uint32_t>(changes.size()), types);
    block(out, 8);
    out += "\n" + rule + "\n";
  }
  return out;
}

TEST(TimeZone, ReadsWhatTheZoneFileSays) {
  // One change at 10^9 s (2001-09-09 01:46:40 UTC) from +01:00 to +02:00, then a fixed rule of +03:00.
  const std::string file = zoneFile({{1000000000, 7200}}, 3600, "<+03>-3");
  auto zone = TimeZone::parse("Test/Zone", file);
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->periodAt(date::sys_seconds{seconds{999999999}}).offset, 1h);
  EXPECT_EQ(zone->periodAt(date::sys_seconds{seconds{999999999}}).end, date::sys_seconds{seconds{1000000000}});
  // Past the last change the rule holds; the period still begins at the change.
  EXPECT_EQ(zone->periodAt(date::sys_seconds{seconds{1000000000}}).offset, 3h);
  EXPECT_EQ(zone->periodAt(date::sys_seconds{seconds{1000000000}}).begin, date::sys_seconds{seconds{1000000000}});

  // Without a rule the last offset stays; a version 1 file has no rule.
  auto noRule = TimeZone::parse("Test/Zone", zoneFile({{1000000000, 7200}}, 3600, ""));
  ASSERT_TRUE(noRule);
  EXPECT_EQ(noRule->periodAt(date::sys_seconds{seconds{2000000000}}).offset, 2h);
  // A first change at the dawn of time, as some zone compilers write it,
  // sets the offset from the beginning.
  auto dawn = TimeZone::parse("Test/Zone", zoneFile({{-(int64_t{1} << 59), 1800}, {1000000000, 7200}}, 3600, ""));
  ASSERT_TRUE(dawn);
  EXPECT_EQ(dawn->periodAt(date::sys_seconds{seconds{-5000000000}}).offset, 30min);
  EXPECT_EQ(dawn->periodAt(date::sys_seconds{seconds{2000000000}}).offset, 2h);
  auto v1 = TimeZone::parse("Test/Zone", zoneFile({{1000000000, 7200}}, 3600, "", '\0'));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->periodAt(date::sys_seconds{seconds{2000000000}}).offset, 2h);
  EXPECT_EQ(v1->periodAt(date::sys_seconds{seconds{0}}).offset, 1h);
}

TEST(TimeZone, WhatIsNotAZoneIsNothing) {
  const std::string good = zoneFile({{1000000000, 7200}}, 3600, "<+03>-3");
  // The type index of the one change in the second block: after the first
  // header, the first block (a time, an index, two types, four characters),
  // the second header and the 64-bit time.
  std::string badIndex = good;
  badIndex[44 + (4 + 1 + 2 * 6 + 4) + 44 + 8] = 9;
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"not a zone file", "#!/bin/sh\n" + std::string(100, ' ')},
      {"cut in the header", good.substr(0, 30)},
      {"cut in the data", good.substr(0, good.size() - 20)},
      {"no footer", good.substr(0, good.size() - 9)},
      {"footer without its end", good.substr(0, good.size() - 1)},
      {"unreadable rule", zoneFile({{1000000000, 7200}}, 3600, "x")},
      {"changes out of order", zoneFile({{1000000000, 7200}, {999999999, 3600}}, 3600, "")},
      {"offset beyond a day", zoneFile({{1000000000, 200000}}, 3600, "")},
      {"type index out of range", badIndex},
  };
  for (const auto& [name, bytes] : files) {
    EXPECT_FALSE(TimeZone::parse("Test/Zone", bytes)) << name;
  }
  for (const char* name : {"../zoneinfo/UTC", "/etc/localtime", "America//Sao_Paulo", "America/Sao_Paulo/", "",
                           "America/No_Such_Place", "America"}) {
    EXPECT_FALSE(TimeZone::load(name)) << name;
  }
}

}  // namespace
}  // namespace tarvek
