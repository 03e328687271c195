/*
 * Tests argStr, which renders one heartbeat command argument as text, and ramToBytes, which reads
 * a memory size with an optional m or g suffix.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvek {
namespace {

// Numbers print plainly from 1e-4 up to below 1e6 and in exponent form outside that range. Null
// and absent keys give empty text, lists print bracketed and space-separated with <nil> for null,
// and objects print as map[...] with their keys sorted.
TEST(ArgStr, TextForms) {
  HeartbeatResponse reply;
  auto decoded = decodeHeartbeatResponse(R"({"args":{
      "two":2,"half":0.5,"n6":123456,"million":1000000,"m7":1234567,"ram":536870912,"tenthousandth":0.0001,
      "small":0.00001,"neg":-2.5,"zero":0,"big":1e21,"tiny":1.5e-10,"e100":1e100,
      "text":" keep blanks ","yes":true,"no":false,"nil":null,"list":["a",1,null,[2]],"obj":{"b":1,"a":"x"}}})",
                                         reply);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const CommandArgs& a = reply.Args;
  const std::pair<const char*, const char*> cases[] = {
      {"two", "2"}, {"half", "0.5"}, {"n6", "123456"}, {"million", "1e+06"}, {"m7", "1.234567e+06"},
      {"ram", "5.36870912e+08"}, {"tenthousandth", "0.0001"}, {"small", "1e-05"}, {"neg", "-2.5"}, {"zero", "0"},
      {"big", "1e+21"}, {"tiny", "1.5e-10"}, {"e100", "1e+100"}, {"text", " keep blanks "}, {"yes", "true"},
      {"no", "false"}, {"nil", ""}, {"missing", ""}, {"list", "[a 1 <nil> [2]]"}, {"obj", "map[a:x b:1]"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(argStr(a, key), want) << key;
  EXPECT_EQ(argStr(CommandArgs{}, "two"), "");
}

// Blanks around the text and a leading sign are accepted, and the suffix scales by 1048576 or
// 1073741824; any other form gives 0 and digits too large saturate. The product wraps: 2^63-1
// times 2^20 leaves -2^20, and 2^33 g is 2^63, which wraps to the minimum.
TEST(RamToBytes, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {"512m", 536870912},
      {"  512M \t", 536870912},
      {"2G", 2147483648},
      {"1073741824", 1073741824},
      {"+1g", 1073741824},
      {"-1m", -1048576},
      {"m", 0},
      {"", 0},
      {"1.5g", 0},
      {"512 m", 0},
      {"512mb", 0},
      {"512k", 0},
      {"0x10", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807m", -1048576},  // wraps in 64 bits
      {"8589934592g", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ramToBytes(text), want) << text;
}

}  // namespace
}  // namespace tarvek
