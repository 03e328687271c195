// Any bytes as a zone file give a zone or nothing; a zone answers for any
// instant and any local time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "update/time_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto zone = tarvek::TimeZone::parse("Fuzz/Zone", bytes);
  if (!zone) return 0;
  // Instants around now, the ends of the table and, from the input's last
  // bytes, anywhere in the range of 64-bit seconds.
  int64_t picked = 0;
  if (size >= 8) std::memcpy(&picked, data + size - 8, 8);
  for (int64_t t : {int64_t{0}, int64_t{1800000000}, int64_t{-2208988800}, picked, picked / 1024}) {
    auto period = zone->periodAt(date::sys_seconds{std::chrono::seconds{t}});
    if (period.begin >= period.end) __builtin_trap();
    (void)zone->toSys(date::local_seconds{std::chrono::seconds{t}});
  }
  return 0;
}
