#pragma once
// Host statistics for the dashboard (system.cpp).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

struct SystemInfo {
  double CPUPercent = 0;
  double MemUsedMB = 0;
  double MemTotalMB = 0;
  double MemPercent = 0;
  double DiskUsedGB = 0;
  double DiskTotalGB = 0;
  double DiskPercent = 0;
  std::string Hostname;
  std::string OS;
  uint64_t UptimeSec = 0;
};
Json toJson(const SystemInfo& s);

// The "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle and iowait
};

// Readers of the kernel's figures; the paths are parameters so tests can hand in fixtures.
Result<CpuTimes> readCpuTimes(const std::string& procStat);
// Processor use between two readings in percent, 0 to 100; 0 when no time passed.
double cpuPercent(const CpuTimes& before, const CpuTimes& after);
// Processor use since the previous reading; the first one compares against boot.
class CpuMeter {
 public:
  double sample(const CpuTimes& now);

 private:
  std::mutex mu_;  // guards last_
  CpuTimes last_;
};
struct MemUsage {
  uint64_t usedBytes = 0, totalBytes = 0;
};
Result<MemUsage> readMemUsage(const std::string& procMeminfo);  // MemTotal - MemAvailable
struct DiskUsage {
  uint64_t usedBytes = 0, totalBytes = 0, availBytes = 0;
};
Result<DiskUsage> readDiskUsage(const std::string& mountPoint);
Result<uint64_t> readUptime(const std::string& procUptime);
// The platform's name and version: PRETTY_NAME of the first os-release file that has one, else
// the kernel's name and release.
std::string osName(const std::vector<std::string>& osReleaseFiles);

class System {
 public:
  explicit System(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  Result<SystemInfo> GetSystemInfo();
  std::string GetVersion() const;
  std::string GetDataDir() const;  // "" unless signed in

 private:
  // The previous reading of the processor times, for the use since then.
  CpuMeter cpuMeter;
  Core& core_;
};

}  // namespace mavol::app
