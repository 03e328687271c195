/*
 * Tests the host probes at two levels: pure parsers fed literal text, and getters that read files
 * under a HostPaths root. That root points at fixture trees, at per-case temporary trees, or at
 * the real machine. Table rows pin the exact fallback strings ("linux", "Desconhecido", "unknown",
 * empty) and rules such as the key starting the line and the first match winning. Expected figures
 * are built as binary fractions of 2^30 bytes or with the same double arithmetic, so exact
 * equality holds. A random-byte loop checks that the parsers survive any input. The last test
 * compares the getters with uname, sysinfo, statvfs, a shell sourcing os-release and a regex over
 * cpuinfo.
 */
#include "host/probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <regex>

#include "host_test_util.h"

namespace tarvek {
namespace {

using testing::hostFixture;
using testing::TempTree;

// One table row; name is streamed into the failure message so a failing row can be identified.
struct TextCase {
  const char* name;
  std::string input;
  std::string want;
};

// Rules pinned: take the value after PRETTY_NAME= on the first line that starts with that exact
// key. Strip every leading and trailing double quote, so `""x"y""` gives `x"y`, but keep single
// quotes, blanks and a \r. An empty value stays empty, while no matching line gives "linux".
TEST(ParseOSName, Cases) {
  const TextCase cases[] = {
      {"quoted", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted", "PRETTY_NAME=Alpine Linux v3.20\n", "Alpine Linux v3.20"},
      {"every quote at both ends", "PRETTY_NAME=\"\"\"x\"y\"\"\n", "x\"y"},
      {"single quotes and blanks stay", "PRETTY_NAME=' Arch '\n", "' Arch '"},
      {"empty value is not the fallback", "PRETTY_NAME=\n", ""},
      {"only quotes", "PRETTY_NAME=\"\"\n", ""},
      {"first line wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "one"},
      {"carriage return stays in the line", "PRETTY_NAME=\"Win\"\r\n", "Win\"\r"},
      {"key must start the line", " PRETTY_NAME=x\nXPRETTY_NAME=y\n", "linux"},
      {"key is case-sensitive", "pretty_name=x\n", "linux"},
      {"no key", "NAME=Debian\nID=debian\n", "linux"},
      {"empty file", "", "linux"},
      {"last line without newline", "ID=x\nPRETTY_NAME=\"End\"", "End"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOSName(c.input), c.want) << c.name;
}

// The model comes from the first line that starts with "model name" and has a colon: the text
// after that colon up to any next colon, with surrounding blanks trimmed. Lines without a colon
// are skipped, and no qualifying line gives "Desconhecido".
TEST(ParseCPUModel, Cases) {
  const TextCase cases[] = {
      {"typical", "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor\n", "AMD EPYC 7763 64-Core Processor"},
      {"cut at a colon in the model", "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz: rev 3\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"line without colon passed over", "model name\nmodel name : Second\n", "Second"},
      {"first qualifying line wins", "model name : A\nmodel name : B\n", "A"},
      {"any line beginning with the key", "model names: Odd\n", "Odd"},
      {"empty model", "model name\t:\n", ""},
      {"key must start the line", " model name : X\nModel name : Y\n", "Desconhecido"},
      {"arm cpuinfo has no model name", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd0c\n", "Desconhecido"},
      {"empty", "", "Desconhecido"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCPUModel(c.input), c.want) << c.name;
}

// Result is the third word, with any run of spaces, tabs or newlines as one separator; fewer than
// three words gives "unknown".
TEST(ParseKernelVersion, Cases) {
  const TextCase cases[] = {
      {"typical", "Linux version 6.1.0-28-amd64 (debian-kernel@lists.debian.org) #1 SMP\n", "6.1.0-28-amd64"},
      {"runs of any white space", "\n\tLinux \t version\n\n5.15.0\n", "5.15.0"},
      {"exactly three words", "a b c", "c"},
      {"two words", "Linux version\n", "unknown"},
      {"blank", " \n\t ", "unknown"},
      {"empty", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKernelVersion(c.input), c.want) << c.name;
}

// GB means 2^30 bytes, so 1048576 kB = 2^20 kB = 1 GB, 3145728 kB = 3 GB and 524288 kB = 0.5 GB;
// used is total minus available; MemFree plays no part.
TEST(ParseMemInfo, FiguresInUnitsOfTwoToTheThirtyNeverRounded) {
  auto m = parseMemInfo(
      "MemTotal:        1048576 kB\nMemFree:  1 kB\nMemAvailable:      1 kB\nSwapTotal:     3145728 kB\n"
      "SwapFree:        524288 kB\n");
  EXPECT_EQ(m.TotalGB, 1.0);
  EXPECT_EQ(m.AvailableGB, std::ldexp(1.0, -20));  // 1 kB is exactly 2^-20 GB
  EXPECT_EQ(m.UsedGB, 1.0 - std::ldexp(1.0, -20));
  EXPECT_EQ(m.SwapTotalGB, 3.0);
  EXPECT_EQ(m.SwapFreeGB, 0.5);
}

TEST(ParseMemInfo, PartialAndOddSources) {
  struct Case {
    const char* name;
    std::string input;
    MemorySpecs want;
  };
  // One kB in GB units; multiples of it are exact, which lets the rows compare with EXPECT_EQ.
  const double kb = std::ldexp(1.0, -20);
  // Without MemAvailable, available stays 0 and used equals total. A later valid line replaces an
  // earlier one, but a line with a non-numeric, overflowing or unitless figure keeps the previous
  // value. Keys are case-sensitive.
  const Case cases[] = {
      {"no swap lines", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n", {2048 * kb, 1024 * kb, 1024 * kb, 0, 0}},
      {"no MemAvailable: used is total", "MemTotal: 2048 kB\nMemFree: 1024 kB\n", {2048 * kb, 0, 2048 * kb, 0, 0}},
      {"later line overrides", "MemTotal: 1 kB\nMemTotal: 4 kB\n", {4 * kb, 0, 4 * kb, 0, 0}},
      {"unscannable line keeps the earlier value",
       "MemTotal: 4 kB\nMemTotal: lots kB\nMemTotal: 8\nMemTotal: 99999999999999999999 kB\n",
       {4 * kb, 0, 4 * kb, 0, 0}},
      {"blanks are any run, tabs included", "MemTotal:\t 8\t\tkB\n", {8 * kb, 0, 8 * kb, 0, 0}},
      {"carriage return after kB is fine", "MemTotal: 8 kB\r\n", {8 * kb, 0, 8 * kb, 0, 0}},
      {"no memory key", "Buffers: 4 kB\nmemtotal: 4 kB\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemInfo(c.input), c.want) << c.name;
}

TEST(DiskSpecsFromBlocks, UnsignedSixtyFourBitProducts) {
  // 2^51 blocks of 4096 bytes is 2^63 bytes: negative if it ever passed through a signed type.
  auto big = diskSpecsFromBlocks(uint64_t{1} << 51, uint64_t{1} << 50, 4096);
  EXPECT_EQ(big.TotalGB, std::ldexp(1.0, 33));
  EXPECT_EQ(big.FreeGB, std::ldexp(1.0, 32));
  EXPECT_EQ(big.UsedGB, std::ldexp(1.0, 32));
  // Past 32 bits, and a remainder that shows nothing is rounded.
  auto odd = diskSpecsFromBlocks(5000000001, 1, 4096);
  EXPECT_EQ(odd.TotalGB, 5000000001.0 * 4096 / 1073741824.0);
  EXPECT_EQ(odd.FreeGB, 4096 / 1073741824.0);
}

// The zone is the text after the first "zoneinfo/", so "posix/" or a second "zoneinfo/" survive.
// Without "zoneinfo/", exactly one leading slash is removed: "/" gives empty.
TEST(TimeZoneFromLinkTarget, Cases) {
  const TextCase cases[] = {
      {"absolute", "/usr/share/zoneinfo/America/Sao_Paulo", "America/Sao_Paulo"},
      {"relative", "../usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"posix zone keeps its folder", "/usr/share/zoneinfo/posix/Europe/Lisbon", "posix/Europe/Lisbon"},
      {"first zoneinfo/ counts", "/zoneinfo/zoneinfo/UTC", "zoneinfo/UTC"},
      {"no zoneinfo: one slash dropped", "//etc/zones/UTC", "/etc/zones/UTC"},
      {"bare relative", "UTC", "UTC"},
      {"just a slash", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(timeZoneFromLinkTarget(c.input), c.want) << c.name;
}

// The lambda captures tz by value, answers it for TZ and an empty string for every other name, so
// tests never touch the process environment.
EnvReader envWithTZ(std::string tz) {
  return [tz](const char* name) { return std::string(name) == "TZ" ? tz : std::string(); };
}

TEST(HostProbes, DebianFixtureTree) {
  HostPaths paths{hostFixture("debian")};
  EXPECT_EQ(getOSName(paths), "Debian GNU/Linux 12 (bookworm)");
  // The fixture's own zone source wins, so the TZ value here is ignored.
  EXPECT_EQ(getTimeZone(paths, envWithTZ("Asia/Tokyo")), "America/Sao_Paulo");
  EXPECT_EQ(getCPUModel(paths), "AMD EPYC 7763 64-Core Processor");
  EXPECT_EQ(getKernelVersion(paths), "6.1.0-28-amd64");
  const double kb = std::ldexp(1.0, -20);
  MemorySpecs m = getMemorySpecs(paths);
  // Fixture figures are in kB; each times 2^-20 gives GB.
  EXPECT_EQ(m.TotalGB, 8131868 * kb);
  EXPECT_EQ(m.AvailableGB, 5236712 * kb);
  EXPECT_EQ(m.UsedGB, 8131868 * kb - 5236712 * kb);
  EXPECT_EQ(m.SwapTotalGB, 2097148 * kb);
  EXPECT_EQ(m.SwapFreeGB, 2031612 * kb);
}

TEST(HostProbes, OddFixtureTree) {
  HostPaths paths{hostFixture("odd")};
  // The fixture's single quotes and trailing blank survive, per the quote rule above.
  EXPECT_EQ(getOSName(paths), "Odd 'Linux' ");
  // White-space /etc/timezone, and /etc/localtime a regular file: TZ decides.
  EXPECT_EQ(getTimeZone(paths, envWithTZ("")), "");
  EXPECT_EQ(getTimeZone(paths, envWithTZ("Europe/Paris")), "Europe/Paris");
  EXPECT_EQ(getCPUModel(paths), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(getKernelVersion(paths), "unknown");
  MemorySpecs m = getMemorySpecs(paths);
  EXPECT_EQ(m.TotalGB, 2048000 * std::ldexp(1.0, -20));
  EXPECT_EQ(m.SwapTotalGB, 0);
  EXPECT_EQ(m.SwapFreeGB, 0);
}

// No probe may fail outright on a missing root; getTimeZone then returns TZ exactly as given.
TEST(HostProbes, MissingRootGivesEveryFallback) {
  HostPaths paths{"/nonexistent/tarvek-host-root"};
  EXPECT_EQ(getOSName(paths), "linux");
  EXPECT_EQ(getTimeZone(paths, envWithTZ("")), "");
  EXPECT_EQ(getTimeZone(paths, envWithTZ("UTC")), "UTC");
  EXPECT_EQ(getCPUModel(paths), "Desconhecido");
  EXPECT_EQ(getKernelVersion(paths), "unknown");
  EXPECT_EQ(getMemorySpecs(paths), MemorySpecs{});
  EXPECT_EQ(getDiskSpecs(paths), DiskSpecs{});  // statfs fails
}

// Order: the trimmed /etc/timezone if non-blank, else the /etc/localtime link target via
// timeZoneFromLinkTarget, else TZ. The link is read, not followed, so a dangling one still
// decides; a target without zoneinfo/ loses only its leading slash and TZ is ignored.
TEST(HostProbes, TimeZoneChain) {
  struct Case {
    const char* name;
    std::optional<std::string> timezoneFile;
    std::optional<std::string> link;  // target of /etc/localtime
    std::string tz;
    std::string want;
  };
  const Case cases[] = {
      {"file trimmed", " Europe/Lisbon \n", "/usr/share/zoneinfo/UTC", "X", "Europe/Lisbon"},
      {"blank file falls to the link", "\n \t\n", "/usr/share/zoneinfo/America/Sao_Paulo", "X", "America/Sao_Paulo"},
      {"posix link", std::nullopt, "/usr/share/zoneinfo/posix/Europe/Lisbon", "X", "posix/Europe/Lisbon"},
      {"relative link", std::nullopt, "../usr/share/zoneinfo/Asia/Tokyo", "X", "Asia/Tokyo"},
      {"link without zoneinfo ignores TZ", std::nullopt, "/etc/zones/Local", "X", "etc/zones/Local"},
      {"dangling link is still read", std::nullopt, "/no/such/zoneinfo/Mars/Olympus", "", "Mars/Olympus"},
      {"no file, no link: TZ", std::nullopt, std::nullopt, "America/Manaus", "America/Manaus"},
      {"nothing at all", std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh tree per row keeps one row's files from affecting the next.
    TempTree tree;
    if (c.timezoneFile) tree.write("etc/timezone", *c.timezoneFile);
    if (c.link) tree.link("etc/localtime", *c.link);
    EXPECT_EQ(getTimeZone(HostPaths{tree.root()}, envWithTZ(c.tz)), c.want) << c.name;
  }
}

TEST(HostProbes, DiskSpecsOfTheRootDirectory) {
  // The fixture directory's file system stands in for "/".
  HostPaths paths{hostFixture("debian")};
  struct statvfs st {};
  ASSERT_EQ(::statvfs(paths.root.c_str(), &st), 0);
  DiskSpecs d = getDiskSpecs(paths);
  // Same unsigned 64-bit product and division as the probe, so equality is exact.
  EXPECT_EQ(d.TotalGB, static_cast<double>(uint64_t{st.f_blocks} * st.f_bsize) / 1073741824.0);
  EXPECT_GT(d.TotalGB, 0);
  // A tolerance rather than equality, so the check holds whether used is formed from block counts
  // or from the two doubles.
  EXPECT_NEAR(d.UsedGB, d.TotalGB - d.FreeGB, 1e-9);
}

// Sources that are not what they should be: each probe gives its fallback,
// without hanging on a device or FIFO and without holding a huge file in memory.
TEST(HostProbes, BadSourcesGiveFallbacks) {
  // etc/timezone is included so getTimeZone must also fall past it.
  const std::string files[] = {"etc/os-release", "proc/cpuinfo", "proc/version", "proc/meminfo", "etc/timezone"};
  auto expectFallbacks = [](const TempTree& tree, const char* what) {
    HostPaths paths{tree.root()};
    EXPECT_EQ(getOSName(paths), "linux") << what;
    EXPECT_EQ(getCPUModel(paths), "Desconhecido") << what;
    EXPECT_EQ(getKernelVersion(paths), "unknown") << what;
    EXPECT_EQ(getMemorySpecs(paths), MemorySpecs{}) << what;
    EXPECT_EQ(getTimeZone(paths, envWithTZ("")), "") << what;
  };
  {
    TempTree tree;
    for (const auto& f : files) tree.mkdir(f);
    expectFallbacks(tree, "directories");
  }
  {
    TempTree tree;
    // /dev/zero never ends; the probes must stop at their read limit, and the huge-file case shows
    // that going over the limit means fallback.
    for (const auto& f : files) tree.link(f, "/dev/zero");
    expectFallbacks(tree, "endless device");
  }
  {
    TempTree tree;
    // mkfifo does not create parent directories.
    tree.mkdir("etc");
    tree.mkdir("proc");
    for (const auto& f : files) ASSERT_EQ(::mkfifo(tree.path(f).c_str(), 0600), 0);
    expectFallbacks(tree, "FIFOs without a writer");
  }
  {
    TempTree tree;
    // A valid first line followed by more than the read limit.
    std::string huge = "PRETTY_NAME=x\nmodel name : x\nLinux version x\nMemTotal: 1 kB\nUTC\n";
    // Appending the limit on top of the valid prefix makes every file exceed it. The valid first
    // lines must then be ignored, so an over-limit file is rejected whole rather than cut.
    huge.append(kMaxHostFileBytes, 'a');
    for (const auto& f : files) tree.write(f, huge);
    expectFallbacks(tree, "huge files");
  }
  {
    TempTree tree;
    // /etc/timezone is left out: any non-blank text there is the zone as written.
    for (const auto& f : files) {
      // The length 7 is passed explicitly because the literal begins with NULs, which the const
      // char* constructor would stop at.
      if (f != "etc/timezone") tree.write(f, std::string("\0\0\xff\xfe\x01 \x80", 7));
    }
    expectFallbacks(tree, "binary without a usable line");
  }
  {
    TempTree tree;
    // "MemTotal:  81318" lacks "kB", so the line does not scan; "model na" is not the key. The
    // other sources are absent.
    tree.write("proc/meminfo", "MemTotal:  81318");  // cut off in the number
    tree.write("proc/cpuinfo", "processor\t: 0\nmodel na");
    expectFallbacks(tree, "truncated");
  }
}

TEST(HostParsers, ArbitraryBytesNeverCrash) {
  // A fixed seed makes any failing iteration reproducible by its index.
  std::mt19937 rng(20260515);
  const std::string alphabet = std::string("PRETTY_NAME=model name:MemTotal kB0123456789 \t\r\n\"-+\0\xff", 48);
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 200, '\0');
    // Even iterations draw from key fragments to reach the parsers' inner paths; odd ones use raw
    // bytes.
    for (auto& c : s) c = (i % 2) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    (void)parseOSName(s);
    (void)parseCPUModel(s);
    (void)parseKernelVersion(s);
    MemorySpecs m = parseMemInfo(s);
    // Only the memory figures are checked, for finiteness; the other parsers just have to return.
    EXPECT_TRUE(std::isfinite(m.TotalGB) && std::isfinite(m.UsedGB)) << i;
    (void)timeZoneFromLinkTarget(s);
  }
}

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The probes against the machine running the test, checked with other means
// than the probes' own parsers.
TEST(HostProbesOnThisMachine, MatchWhatTheSystemSays) {
  // The default HostPaths reads the running system.
  const HostPaths real;

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // uname's release is the same string as the third word of /proc/version.
  EXPECT_EQ(getKernelVersion(real), u.release);

  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  MemorySpecs m = getMemorySpecs(real);
  const double unit = static_cast<double>(si.mem_unit);
  // sysinfo counts in units of mem_unit bytes, and the product is converted exactly as the probe's
  // kB figures are.
  EXPECT_EQ(m.TotalGB, static_cast<double>(si.totalram) * unit / 1073741824.0);
  EXPECT_EQ(m.SwapTotalGB, static_cast<double>(si.totalswap) * unit / 1073741824.0);
  EXPECT_GT(m.AvailableGB, 0);
  EXPECT_LE(m.AvailableGB, m.TotalGB);
  EXPECT_LE(m.SwapFreeGB, m.SwapTotalGB);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  DiskSpecs d = getDiskSpecs(real);
  EXPECT_EQ(d.TotalGB, static_cast<double>(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_bsize) / 1073741824.0);
  const double freeNow = static_cast<double>(static_cast<uint64_t>(vfs.f_bfree) * vfs.f_bsize) / 1073741824.0;
  EXPECT_NEAR(d.FreeGB, freeNow, 0.5);  // other work on the machine writes meanwhile

  // os-release as the shell sees it when sourcing the file.
  if (FILE* p = ::popen(". /etc/os-release && printf %s \"$PRETTY_NAME\"", "r")) {
    std::string shell;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) shell.append(buf, n);
    // A zero status means the file sourced and printf ran; a shell failure aborts the test.
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_EQ(getOSName(real), shell);
  }

  std::smatch match;
  const std::string cpuinfo = readAll("/proc/cpuinfo");
  // Group 2 mirrors the parser: the key starts a line, and the value runs to the next colon or
  // newline, trimmed of blanks.
  if (std::regex_search(cpuinfo, match, std::regex("(^|\n)model name[ \t]*:[ \t]*([^:\n]*[^:\n \t])"))) {
    EXPECT_EQ(getCPUModel(real), match[2].str());
  } else {
    EXPECT_EQ(getCPUModel(real), "Desconhecido");
  }

  std::error_code ec;
  const std::string timezoneFile = readAll("/etc/timezone");
  // Same chain as TimeZoneChain. When neither the file nor a zoneinfo link applies, nothing is
  // checked, since the process's own TZ is not controlled.
  if (trimSpace(timezoneFile).empty()) {
    auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    if (!ec && target.find("zoneinfo/") != std::string::npos) {
      // 9 is the length of "zoneinfo/".
      EXPECT_EQ(getTimeZone(real), target.substr(target.find("zoneinfo/") + 9));
    }
  } else {
    EXPECT_EQ(getTimeZone(real), std::string(trimSpace(timezoneFile)));
  }
}

}  // namespace
}  // namespace tarvek
