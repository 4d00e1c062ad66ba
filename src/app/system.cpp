// Host statistics: how busy the computer that runs the game servers is. Every figure that cannot
// be read is left 0 (or empty); none of those failures reaches the page.

#include "app/system.hpp"

#include <limits.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"

namespace mavol::app {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

// A whole of 0 gives 0 instead of a division by zero, which JSON could not carry as a number.
double percentOf(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0; }

}  // namespace

Result<CpuTimes> readCpuTimes(const std::string& procStat) {
  auto text = files::readFile(procStat);
  if (!text) return fail(text.error());
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The trailing space matters: it picks the line that sums all cores and passes over "cpu0",
    // "cpu1" and so on.
    if (!line.starts_with("cpu ")) continue;
    std::istringstream fields(line.substr(4));
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    // Idle is the fourth column, so a shorter line is unusable and ends in the error below. Later
    // columns that are absent stay 0 in v and add nothing to the sums.
    if (n < 4) break;
    CpuTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
    // Waiting for I/O counts as idle, so a machine that is only waiting on its disk does not show
    // as busy.
    t.idle = v[3] + v[4];
    return t;
  }
  return fail("no cpu line in " + procStat);
}

// The counters only grow from boot, so use is the busy share of the difference between two
// samples. From total 1000, idle 800 to total 1200, idle 900, busy time goes from 200 to 300: 100
// of 200 ticks, or 50 percent.
double cpuPercent(const CpuTimes& before, const CpuTimes& after) {
  // Also keeps the unsigned subtraction below from wrapping when the later sample is not ahead.
  if (after.total <= before.total) return 0;
  const double all = static_cast<double>(after.total - before.total);
  // The kernel's iowait count may step back a little, so busy time is compared signed.
  const double busy = (static_cast<double>(after.total) - static_cast<double>(after.idle)) -
                      (static_cast<double>(before.total) - static_cast<double>(before.idle));
  if (busy <= 0) return 0;
  // When idle steps back, busy can outgrow the total: idle down 5 with total up 100 makes busy
  // 105, hence the cap.
  return std::min(100.0, busy / all * 100.0);
}

Result<MemUsage> readMemUsage(const std::string& procMeminfo) {
  auto text = files::readFile(procMeminfo);
  if (!text) return fail(text.error());
  std::istringstream in(*text);
  std::string key;
  uint64_t kb = 0;
  bool haveTotal = false, haveAvail = false;
  uint64_t total = 0, avail = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // A line without a number in second place is skipped before key is compared.
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb * 1024, haveTotal = true;
    if (key == "MemAvailable:") avail = kb * 1024, haveAvail = true;
  }
  if (!haveTotal || !haveAvail) return fail("no MemTotal or MemAvailable in " + procMeminfo);
  // Memory the kernel can reclaim, such as file cache, is part of available and so not counted as
  // used. The comparison keeps the unsigned result from wrapping.
  return MemUsage{total > avail ? total - avail : 0, total};
}

Result<DiskUsage> readDiskUsage(const std::string& mountPoint) {
  struct statvfs vfs;
  if (::statvfs(mountPoint.c_str(), &vfs) != 0)
    return fail(files::errnoText("statvfs", mountPoint, errno));
  // statvfs counts blocks in fragment units; the block size stands in only where the fragment size
  // is reported as 0.
  const uint64_t frag = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  DiskUsage d;
  d.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * frag;
  d.usedBytes = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * frag;
  // Leaves out the blocks reserved for root, so used plus available can be less than the total.
  d.availBytes = static_cast<uint64_t>(vfs.f_bavail) * frag;
  return d;
}

Result<uint64_t> readUptime(const std::string& procUptime) {
  auto text = files::readFile(procUptime);
  if (!text) return fail(text.error());
  std::istringstream in(*text);
  double seconds = 0;
  if (!(in >> seconds) || seconds < 0) return fail("no uptime in " + procUptime);
  return static_cast<uint64_t>(std::floor(seconds));
}

// Each call measures the time since the previous call, whoever made it. The lock covers both the
// comparison and the replacement, so concurrent callers cannot measure from the same earlier
// sample.
double CpuMeter::sample(const CpuTimes& now) {
  std::lock_guard lock(mu_);
  const double use = cpuPercent(last_, now);
  last_ = now;
  return use;
}

namespace {

// The value of an os-release assignment, without its shell quoting.
std::string osReleaseValue(std::string_view v) {
  v = trimAscii(v);
  // The length check keeps a lone quote character from matching itself as its own closing quote.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    // Backslashes have no special meaning inside single quotes, so the text is returned untouched.
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Drops the backslash and keeps the character after it, so \" becomes "; a backslash at the
      // very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

// The first file with a non-blank PRETTY_NAME wins; an unreadable file or a blank value moves the
// search on. Failing all, the kernel's name and release are used.
std::string osName(const std::vector<std::string>& osReleaseFiles) {
  for (const auto& path : osReleaseFiles) {
    auto text = files::readFile(path);
    if (!text) continue;
    for (const auto& line : split(*text, "\n")) {
      std::string_view l = trimAscii(line);
      if (!l.starts_with("PRETTY_NAME=")) continue;
      std::string name = osReleaseValue(l.substr(12));
      if (!trimAscii(name).empty()) return name;
    }
  }
  struct utsname uts;
  if (::uname(&uts) == 0) return std::string(uts.sysname) + " " + uts.release;
  return "";
}

Json toJson(const SystemInfo& s) {
  return Json{{"cpuPercent", s.CPUPercent},   {"memUsedMb", s.MemUsedMB},
              {"memTotalMb", s.MemTotalMB},   {"memPercent", s.MemPercent},
              {"diskUsedGb", s.DiskUsedGB},   {"diskTotalGb", s.DiskTotalGB},
              {"diskPercent", s.DiskPercent}, {"hostname", s.Hostname},
              {"os", s.OS},                   {"uptimeSec", s.UptimeSec}};
}

Result<SystemInfo> System::GetSystemInfo() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  SystemInfo info;

  if (auto now = readCpuTimes("/proc/stat")) info.CPUPercent = cpuMeter.sample(*now);

  if (auto mem = readMemUsage("/proc/meminfo")) {
    info.MemUsedMB = static_cast<double>(mem->usedBytes) / kMiB;
    info.MemTotalMB = static_cast<double>(mem->totalBytes) / kMiB;
    info.MemPercent =
        percentOf(static_cast<double>(mem->usedBytes), static_cast<double>(mem->totalBytes));
  }

  if (auto disk = readDiskUsage("/")) {
    info.DiskUsedGB = static_cast<double>(disk->usedBytes) / kGiB;
    info.DiskTotalGB = static_cast<double>(disk->totalBytes) / kGiB;
    // As df counts it: of the space users can have, the blocks kept for root left out.
    info.DiskPercent = percentOf(static_cast<double>(disk->usedBytes),
                                 static_cast<double>(disk->usedBytes + disk->availBytes));
  }

  // gethostname need not terminate a name it cuts short; the zeroed array and the byte held back
  // make sure it ends.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) info.Hostname = host;
  info.OS = osName({"/etc/os-release", "/usr/lib/os-release"});
  if (auto up = readUptime("/proc/uptime")) info.UptimeSec = *up;
  return info;
}

void System::registerOps(Registry& reg) {
  reg.add("GetVersion", [this] { return GetVersion(); });
  reg.add("GetDataDir", [this] { return GetDataDir(); });
  reg.add("GetSystemInfo", [this] { return GetSystemInfo(); });
}

std::string System::GetVersion() const { return std::string(kVersion); }

std::string System::GetDataDir() const {
  // Without a signed-in user the answer is an empty string, not an error as in GetSystemInfo.
  if (!core_.user()) return "";
  return core_.cfg.DataDir;
}

}  // namespace mavol::app
