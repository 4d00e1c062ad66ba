// Exit handling: clean stop versus crash, and the crash record.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "process/crash.hpp"
#include "process/manager.hpp"

namespace mavol::process {

// Turns the end of a server process into either a plain stop or a crash record. waitExit drives
// it: it waits for the process and, up to a time limit, for the console readers, closes the player
// sessions, takes the instance out of the manager and then judges the exit. For a crash it fills a
// CrashInfo from the console ring, has writeCrashLog prune old logs and write a new one, and
// passes the record on as activity text, as stored JSON and as an event. The mutex guards the
// state shared with the readers, which may still be running if the wait timed out.
std::string ExplainExit(int64_t code) {
  if (code < 0) return "stopped unexpectedly";
  if (code == 1) return "exit code 1 (the server reported an error)";
  return fmt::format("exit code {}", code);
}

std::string CrashInfo::ActivitySummary() const {
  std::string s = "Server crashed: " + Name + " (" + Reason + ")";
  if (!LastLines.empty()) {
    s += " | last output: ";
    size_t from = LastLines.size() > 3 ? LastLines.size() - 3 : 0;
    for (size_t i = from; i < LastLines.size(); ++i) {
      if (i > from) s += " / ";
      s += LastLines[i];
    }
  }
  // 597 bytes plus the three dots keep the 600-byte limit; cutBytes ends on a character boundary,
  // so the text stays valid UTF-8.
  if (s.size() > 600) s = std::string(utf8::cutBytes(s, 597)) + "...";
  return s;
}

std::string crashJson(const CrashInfo& info) {
  nlohmann::ordered_json j;
  j["serverId"] = info.ServerID;
  j["name"] = info.Name;
  j["at"] = formatRfc3339LocalNano(info.At);
  j["exitCode"] = info.ExitCode;
  j["reason"] = info.Reason;
  j["duringStartup"] = info.DuringStartup;
  j["uptimeSec"] = info.UptimeSec;
  j["lastLines"] = info.LastLines;
  j["logFile"] = info.LogFile;
  try {
    // Console text can hold broken UTF-8; the replace handler substitutes such bytes where the
    // default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

void pruneCrashLogs(const std::string& folder, int64_t serverId, size_t keep) {
  // The hyphen after the id keeps server 1 from matching the files of server 12.
  const std::string prefix = fmt::format("server-{}-", serverId);
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > prefix.size() + 4 && n.starts_with(prefix) && n.ends_with(".log"))
      names.emplace_back(n);
  }
  ::closedir(d);
  if (names.size() < keep) return;
  // The names differ only in a fixed-width, zero-padded timestamp, so text order is age order,
  // oldest first.
  std::sort(names.begin(), names.end());
  // Leaves room for the file about to be written: with keep 20 and 23 files, 4 go and 19 stay.
  // With keep 0 this exceeds the number of names, hence the second bound in the loop.
  size_t remove = names.size() - keep + 1;
  for (size_t i = 0; i < remove && i < names.size(); ++i)
    ::unlink(paths::join(folder, names[i]).c_str());
}

std::string writeCrashLog(const std::string& folder, const std::vector<ConsoleLine>& lines,
                          const CrashInfo& info) {
  if (!files::makeDirs(folder, 0755)) return {};
  pruneCrashLogs(folder, info.ServerID, kCrashLogsKept);

  int64_t at = unixSeconds(info.At);
  LocalTime lt = localTime(at);
  std::string path = paths::join(
      folder, fmt::format("server-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.log", info.ServerID, lt.year,
                          lt.month, lt.day, lt.hour, lt.minute, lt.second));
  std::string text = fmt::format(
      "Mavol crash report\nServer: {} (id {})\nTime: {}\nReason: {}\nUptime: {}s\n\nLast {} "
      "console lines:\n",
      info.Name, info.ServerID, formatRfc3339Local(at), info.Reason, info.UptimeSec, lines.size());
  for (const auto& l : lines) {
    LocalTime t = localTime(unixSeconds(l.Time));
    fmt::format_to(std::back_inserter(text), "{:02}:{:02}:{:02} [{}] {}\n", t.hour, t.minute,
                   t.second, l.Kind, l.Text);
  }

  // The name has one-second resolution, so a second crash of the same server within that second
  // overwrites the first log.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  std::string_view rest = text;
  bool okWrite = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      okWrite = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a write error only on close, so a failure here also yields the empty
  // path.
  if (::close(fd) != 0) okWrite = false;
  return okWrite ? path : std::string();
}

void Instance::waitExit() {
  auto status = cmd->wait();
  // Let the readers take in what the process wrote last (bounded: a grandchild may hold the
  // pipes open), so the last lines are in the record.
  waitReaders();

  auto& db = mgr.db();
  WallTime now = mgr.clock().now();
  bool wasReady, wasStopping;
  {
    std::lock_guard lock(mu);
    // Set under the lock that parse takes: a reader still running after the timeout then can't add
    // players or report the server as running again.
    exited = true;
    wasReady = ready;
    wasStopping = stopping;
    players.clear();
    online.clear();
    playerIDs.clear();
    // The sessions and counts the parser queued land first; with `exited` set it queues no more.
    db.Flush();
    (void)db.CloseOpenSessions(id(), unixSeconds(now));
  }
  exitStop_.request_stop();
  if (stdinPipe) stdinPipe->close();
  // Before the removal: whoever sees the server stopped may take what it held.
  whileRunning.reset();
  mgr.remove(id(), this);

  (void)db.SetServerStatus(id(), "stopped");
  (void)db.SetServerPlayers(id(), 0);
  statusEvent("stopped");
  if (mgr.hasEmitter()) {
    Json p = Json::object();
    p["serverId"] = id();
    p["count"] = 0;
    emit("server:players", std::move(p));
  }

  // Only a normal exit with code 0 is clean by itself. A requested stop counts as a stop whatever
  // the status, so a server killed by a signal while stopping leaves no crash record.
  bool clean = status && status->exited && status->code == 0;
  if (wasStopping || clean) {
    pushLine("system", "Mavol: server stopped.");
    (void)db.Log("info", "Server stopped: " + server.Name, id());
    (void)db.AddServerEvent(id(), unixSeconds(mgr.clock().now()), "stop", "");
    return;
  }

  // buildCrash
  CrashInfo info;
  info.ServerID = id();
  info.Name = server.Name;
  info.ExitCode = status && status->exited ? status->code : -1;
  info.At = mgr.clock().now();
  // A signal before the ready line gives -1 and so "stopped unexpectedly, while starting".
  info.Reason = ExplainExit(info.ExitCode) + (wasReady ? "" : ", while starting");
  info.DuringStartup = !wasReady;
  // The monotonic clock keeps the uptime right when the wall clock is changed while the server
  // runs.
  info.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(mgr.clock().monotonic() -
                                                                    startedMono)
                       .count();
  std::vector<ConsoleLine> lines;
  {
    // Copied under the lock because a late reader may still append; the file is then written
    // without holding it.
    std::lock_guard lock(mu);
    for (const auto& l : console)
      if (l.Kind != "system") lines.push_back(l);
  }
  size_t from = lines.size() > kCrashLastLines ? lines.size() - kCrashLastLines : 0;
  for (size_t i = from; i < lines.size(); ++i) info.LastLines.push_back(lines[i].Text);
  if (std::string dir = mgr.crashDir(); !dir.empty()) {
    // With 250 lines the log starts at index 50 and LastLines at index 230.
    size_t logFrom = lines.size() > kCrashLogLines ? lines.size() - kCrashLogLines : 0;
    std::vector<ConsoleLine> logLines(lines.begin() + static_cast<std::ptrdiff_t>(logFrom),
                                      lines.end());
    info.LogFile = writeCrashLog(dir, logLines, info);
  }

  pushLine("system", "Mavol: server crashed — " + info.Reason);
  (void)db.Log("error", info.ActivitySummary(), id());
  (void)db.AddServerEvent(id(), unixSeconds(info.At), "crash", info.Reason);
  // An empty string means the record could not be serialized; the setting is then left as it was.
  if (std::string js = crashJson(info); !js.empty())
    (void)db.SetSetting(database::serverKey(id(), "last_crash"), js);
  if (mgr.hasEmitter()) {
    Json p = Json::object();
    p["serverId"] = id();
    p["name"] = server.Name;
    p["error"] = info.Reason;
    p["exitCode"] = info.ExitCode;
    p["reason"] = info.Reason;
    p["lastLines"] = info.LastLines;
    p["logFile"] = info.LogFile;
    p["duringStartup"] = info.DuringStartup;
    p["uptimeSec"] = info.UptimeSec;
    emit("server:crash", std::move(p));
  }
}

}  // namespace mavol::process
