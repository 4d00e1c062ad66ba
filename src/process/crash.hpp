#pragma once
// Crash records: the explanation of an exit, the crash log files and the activity summary.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "process/console_line.hpp"

namespace mavol::process {

struct CrashInfo {
  int64_t ServerID = 0;
  std::string Name;
  WallTime At;
  int64_t ExitCode = -1;  // 1–255, or -1 for a signal or an unknown status
  std::string Reason;
  bool DuringStartup = false;
  int64_t UptimeSec = 0;
  std::vector<std::string> LastLines;  // newest 20 non-system lines, oldest first
  std::string LogFile;                 // empty when none was written

  // "Server crashed: name (reason)" with the newest three lines, at most 600 bytes.
  std::string ActivitySummary() const;
};

inline constexpr size_t kCrashLastLines = 20;
inline constexpr size_t kCrashLogLines = 200;
inline constexpr size_t kCrashLogsKept = 20;

// The stored `last_crash` form: compact JSON with the keys in field order.
std::string crashJson(const CrashInfo& info);

std::string ExplainExit(int64_t code);

// Writes "server-<id>-<YYYYMMDD-HHMMSS>.log" after pruning; the path, or empty on failure.
std::string writeCrashLog(const std::string& folder, const std::vector<ConsoleLine>& lines,
                          const CrashInfo& info);

// Removes this server's oldest files so that one more makes `keep` at most.
void pruneCrashLogs(const std::string& folder, int64_t serverId, size_t keep);

}  // namespace mavol::process
