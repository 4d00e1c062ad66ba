// Host statistics: the readers of the kernel's figures on fixtures, and the operation on this
// machine.

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "support/temp_dir.hpp"
#include "server_fixture.hpp"

namespace mavol::testing {
namespace {

using HostStatistics = AppServers;

// Use is the share of the elapsed ticks that were not idle: total moves by 1000 and idle by 500,
// so (1000 - 500) / 1000 gives 50. Each braced pair is total, then idle. A zero or negative step
// in the total has to yield 0 instead of a division by zero or a nonsense figure.
TEST(HostStatisticsReaders, ProcessorUseBetweenReadings) {
  struct Case {
    app::CpuTimes before, after;
    double percent;
  };
  const Case cases[] = {
      {{1000, 800}, {2000, 1300}, 50},  // 500 of 1000 ticks busy
      {{0, 0}, {400, 100}, 75},         // no earlier reading: since boot
      {{1000, 800}, {1000, 800}, 0},    // no time passed
      {{1000, 800}, {1100, 910}, 0},    // idle stepped further than the total: never negative
      {{1000, 800}, {1100, 800}, 100},
      {{2000, 100}, {1000, 50}, 0},     // counters reset
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(app::cpuPercent(c.before, c.after), c.percent)
        << c.before.total << "/" << c.after.total;
}

// The readers take the path as an argument, so small fixtures can stand in for the kernel's own
// files.
TEST(HostStatisticsReaders, KernelFilesAreParsed) {
  TempDir tmp;
  // The per-processor line and the intr line must not be added to the aggregate "cpu" line.
  writeText(tmp / "stat",
            "cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2\n");
  auto cpu = app::readCpuTimes(tmp / "stat");
  ASSERT_TRUE(cpu) << errorOf(cpu);
  // The sum is 621. Adding the last two fields, 90 and 10, would count the guest ticks twice.
  EXPECT_EQ(cpu->total, 100u + 20 + 30 + 400 + 50 + 6 + 7 + 8);  // guest time is inside user
  // Idle is 400 plus the 50 ticks spent waiting for I/O.
  EXPECT_EQ(cpu->idle, 450u);
  // A file that can be read but has no "cpu" line is an error, not a reading of zeros.
  writeText(tmp / "nostat", "intr 1 2\n");
  EXPECT_FALSE(app::readCpuTimes(tmp / "nostat"));

  writeText(tmp / "meminfo",
            "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
            "MemAvailable:    4000000 kB\nBuffers:          100 kB\n");
  auto mem = app::readMemUsage(tmp / "meminfo");
  ASSERT_TRUE(mem) << errorOf(mem);
  // The file counts in units of 1024 bytes.
  EXPECT_EQ(mem->totalBytes, 16000000ull * 1024);
  // Used is total minus available: 16000000 - 4000000 = 12000000 kB. Subtracting MemFree would
  // give 15000000 and count reclaimable cache as used.
  EXPECT_EQ(mem->usedBytes, 12000000ull * 1024);
  // Without MemAvailable the reader fails; it does not fall back on MemFree.
  writeText(tmp / "oldmeminfo", "MemTotal:       16000000 kB\nMemFree:  1 kB\n");
  EXPECT_FALSE(app::readMemUsage(tmp / "oldmeminfo"));

  writeText(tmp / "uptime", "12345.67 54321.00\n");
  // The first number is the uptime, and its fraction is dropped, not rounded: 12345.67 gives
  // 12345.
  EXPECT_EQ(app::readUptime(tmp / "uptime").value_or(0), 12345u);
  EXPECT_FALSE(app::readUptime(tmp / "missing"));
  EXPECT_FALSE(app::readDiskUsage(tmp / "missing"));
}

TEST(HostStatisticsReaders, PlatformNameFromOsRelease) {
  TempDir tmp;
  // NAME comes first here, so the key has to match from the start of the line and in full.
  writeText(tmp / "quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  writeText(tmp / "single", "PRETTY_NAME='Arch Linux'\n");
  writeText(tmp / "bare", "ID=x\nPRETTY_NAME=Plain\n");
  // In the file the inner quotes are preceded by backslashes, which the reader removes.
  writeText(tmp / "escaped", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n");
  // An empty PRETTY_NAME counts as no name, and NAME does not replace it.
  writeText(tmp / "blank", "PRETTY_NAME=\"\"\nNAME=x\n");
  EXPECT_EQ(app::osName({tmp / "quoted"}), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(app::osName({tmp / "single"}), "Arch Linux");
  EXPECT_EQ(app::osName({tmp / "bare"}), "Plain");
  EXPECT_EQ(app::osName({tmp / "escaped"}), "Say \"hi\"");
  // The first file with a name wins; a missing or nameless one is passed over.
  EXPECT_EQ(app::osName({tmp / "missing", tmp / "blank", tmp / "bare", tmp / "quoted"}), "Plain");
  // Without any: the kernel's name and release.
  struct utsname uts;
  // The expected text comes from uname itself, so the test holds on whatever kernel runs it.
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(app::osName({tmp / "missing", tmp / "blank"}), std::string(uts.sysname) + " " + uts.release);
}

TEST_F(HostStatistics, FiguresOfThisMachine) {
  auto first = app.system.GetSystemInfo();
  ASSERT_TRUE(first) << errorOf(first);
  auto info = app.system.GetSystemInfo();  // the second compares against the first
  ASSERT_TRUE(info);
  // The load of the machine is unknown, so only the range can be checked.
  for (double p : {first->CPUPercent, info->CPUPercent, info->MemPercent, info->DiskPercent}) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
  }
  EXPECT_GT(info->MemTotalMB, 0);
  EXPECT_GT(info->MemUsedMB, 0);
  EXPECT_LE(info->MemUsedMB, info->MemTotalMB);
  EXPECT_GT(info->DiskTotalGB, 0);
  EXPECT_LE(info->DiskUsedGB, info->DiskTotalGB);
  // Zero-filled and passed one byte short, the buffer stays terminated even if gethostname
  // truncates the name.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info->Hostname, host);
  EXPECT_EQ(info->OS, app::osName({"/etc/os-release", "/usr/lib/os-release"}));
  EXPECT_FALSE(info->OS.empty());
  EXPECT_GT(info->UptimeSec, 0u);

  // The same operation called by name returns JSON, whose keys are spelled differently from the
  // struct's members: MemUsedMB becomes memUsedMb.
  auto page = app.operations().call("GetSystemInfo", Json::array());
  ASSERT_TRUE(page);
  for (const char* key : {"cpuPercent", "memUsedMb", "memTotalMb", "memPercent", "diskUsedGb",
                          "diskTotalGb", "diskPercent", "hostname", "os", "uptimeSec"})
    EXPECT_TRUE(page->contains(key)) << key;
}

TEST_F(HostStatistics, NeedsASignIn) {
  // The fixture starts signed in, as the test above relies on, so the session has to be ended
  // first.
  app.users.Logout();
  EXPECT_EQ(errorOf(app.system.GetSystemInfo()), "sign in to continue");
}

}  // namespace
}  // namespace mavol::testing
