// Announced restarts: the settings in a task's payload and the countdown that runs them.

#include "app/chain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/backup.hpp"
#include "app/rcon.hpp"
#include "app/servers.hpp"
#include "autoupdate/warn.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "process/manager.hpp"
#include "process/players.hpp"

namespace mavol::app {

namespace {

// Both limits are in minutes. An out-of-range countdown entry is dropped, while an out-of-range
// wait is replaced by kDefaultWait.
constexpr int64_t kCountdownMax = 120;
constexpr int64_t kWaitLimit = 1440;
constexpr int64_t kDefaultWait = 60;

// Typed reads that convert nothing: 1.0, 1e1 and "1" are not integers, "true" is not a boolean.
Status readInt(const Json& v, std::string_view what, int64_t& out) {
  // The JSON library also reports unsigned numbers as integers, so they are excluded here and left
  // to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return ok();
  }
  // A value above INT64_MAX would turn negative in the cast, so it falls through to the error
  // instead.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return ok();
  }
  return fail(fmt::format("{} must be an integer, not {}", what, v.dump()));
}

// A missing or null key succeeds without touching `out`, which is how the defaults already in the
// ChainSpec survive. The other overloads keep the same rule.
Status readField(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  return readInt(*it, key, out);
}
Status readField(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_boolean()) return fail(fmt::format("{} must be a boolean", key));
  out = it->get<bool>();
  return ok();
}
Status readField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(fmt::format("{} must be a string", key));
  out = it->get<std::string>();
  return ok();
}
Status readField(const Json& obj, const char* key, std::vector<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail(fmt::format("{} must be a list of integers", key));
  // Collected apart from `out`, so a bad element leaves the earlier list whole. An empty array is
  // valid and replaces the default, which gives a restart without warnings.
  std::vector<int64_t> list;
  for (const Json& v : *it) {
    int64_t x = 0;
    if (auto s = readInt(v, "countdown element", x); !s) return s;
    list.push_back(x);
  }
  out = std::move(list);
  return ok();
}

// Every field is read before the loop looks at the results, so after an error `spec` may be partly
// overwritten and must be discarded, as parseChain does. With several bad fields, the first in the
// list is reported.
Status decodeOver(std::string_view payload, ChainSpec& spec) {
  auto j = parseJson(payload, 16);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("settings must be a JSON object");
  for (auto s : {readField(*j, "countdown", spec.Countdown), readField(*j, "message", spec.Message),
                 readField(*j, "emptyOnly", spec.EmptyOnly), readField(*j, "waitMax", spec.WaitMax),
                 readField(*j, "backupFirst", spec.BackupFirst),
                 readField(*j, "command", spec.Command)})
    if (!s) return s;
  return ok();
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, or the loop would keep finding a match.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

Result<ChainSpec> parseChain(std::string_view payload) {
  ChainSpec spec;
  if (!utf8::trim(payload).empty()) {
    if (auto s = decodeOver(payload, spec); !s)
      return fail("invalid chain settings: " + s.error().message);
  }
  // Runs before the sort, and runChain relies on both: [5, 200, 0, 10] becomes [10, 5]. Duplicates
  // stay.
  std::erase_if(spec.Countdown, [](int64_t m) { return m < 1 || m > kCountdownMax; });
  std::sort(spec.Countdown.begin(), spec.Countdown.end(), std::greater<>());
  if (utf8::trim(spec.Message).empty()) spec.Message = kChainDefaultMessage;
  if (spec.WaitMax < 0 || spec.WaitMax > kWaitLimit) spec.WaitMax = kDefaultWait;
  return spec;
}

std::string runChain(const ChainOps& ops, const ChainSpec& spec) {
  // Logs the line and hands back the outcome, so each exit of the run leaves one closing log
  // entry.
  auto end = [&](std::string outcome, std::string_view level, std::string line) {
    ops.log(level, line);
    return outcome;
  };
  if (!ops.running()) return end("skipped-stopped", "info", "Chained restart skipped: server is not running");
  // This one reading serves both checks below. Without EmptyOnly, neither an unknown count nor
  // players online stop the run.
  const int64_t count = ops.players();
  if (spec.EmptyOnly && count == -1)
    return end("skipped-unknown", "info",
               "Chained restart skipped: Player count unavailable, so Mavol won't restart or update "
               "this server automatically (it never assumes it's empty).");
  if (spec.EmptyOnly && count > 0)
    return end("skipped-players", "info",
               fmt::format("Chained restart skipped: {} player(s) online and only-when-empty is on",
                           count));
  // Made before the first warning, so a failed backup ends the run before players are told of a
  // restart.
  if (spec.BackupFirst) {
    if (auto b = ops.backup(); !b)
      return end("backup-failed", "error", "Chained restart aborted: backup failed: " + b.error().message);
  }
  const auto cancelled = [&] {
    return end("cancelled", "info", "Chained restart cancelled: server stopped during countdown");
  };

  // Countdown, then with only-when-empty a bounded wait; an empty server cuts either short.
  bool empty = false;
  for (size_t i = 0; i < spec.Countdown.size() && !empty; ++i) {
    int64_t left = spec.Countdown[i];
    // The last entry counts down to 0. For 10, 5, 1 the waits are 5, 4 and 1 minutes, ten in all.
    const int64_t next = i + 1 < spec.Countdown.size() ? spec.Countdown[i + 1] : 0;
    // An unknown count (-1) is not 0, so the warning is still sent then.
    if (ops.players() != 0) ops.warn(replaceAll(spec.Message, "{m}", std::to_string(left)));
    while (left > next) {
      if (!ops.sleep(std::chrono::seconds(60)) || !ops.running()) return cancelled();
      // Without EmptyOnly the countdown runs its full length even on an empty server. With it, a
      // server found empty after the first minute of a 10-minute countdown skips the other nine.
      if (spec.EmptyOnly && ops.players() == 0) {
        empty = true;
        break;
      }
      --left;
    }
  }
  if (spec.EmptyOnly && !empty) {
    // `i` is the number of minutes already waited. The count is read before the limit is tested,
    // so a WaitMax of 0 still gets one look. An unknown count is not taken as empty and uses up
    // the wait like players online.
    for (int64_t i = 0;; ++i) {
      // A server stopped while we wait is its owner's choice, not an empty one to start again.
      if (!ops.running()) return cancelled();
      if (ops.players() == 0) break;
      if (i >= spec.WaitMax)
        return end("skipped-players", "info",
                   "Chained restart skipped: players stayed online \u2014 nobody was kicked");
      if (!ops.sleep(std::chrono::seconds(60))) return cancelled();
    }
  }
  if (!spec.Command.empty()) {
    ops.command(spec.Command);
    // Gives the command three seconds before the restart. If the application ends meanwhile, the
    // run is cancelled although the command has already gone out.
    if (!ops.sleep(std::chrono::seconds(3))) return cancelled();
  }
  if (auto r = ops.restart(); !r)
    return end("restart-failed", "error", "Chained restart failed: " + r.error().message);
  return end("restarted", "info", "Chained restart completed");
}

// Blocks for the whole countdown and wait, since runChain is called directly. That also keeps the
// locals captured by reference in `ops` alive for as long as they are used.
void AnnouncedRestarts::runAnnouncedRestart(int64_t serverId, const std::string& payload) {
  auto spec = parseChain(payload);
  if (!spec) {
    (void)core_.db->Log("error", spec.error().message, serverId);
    return;
  }
  // Stays empty when the server or its game can't be read; the run goes on regardless.
  std::string slug;
  if (auto server = core_.db->GetServer(serverId))
    if (auto game = core_.db->GetGame(server->GameID)) slug = game->Slug;
  ChainOps ops{
      .running = [&] { return core_.pm->IsRunning(serverId); },
      .players = [&] { return process::playerArg(core_.pm->PlayerState(serverId)); },
      .warn =
          [&](const std::string& message) {
            // An empty command means there is nothing to send, so the warning is skipped and the
            // countdown continues.
            if (auto cmd = autoupdate::WarnCommand(slug, message); !cmd.empty())
              (void)commands_.sendServerCommand(serverId, cmd);
          },
      .command = [&](const std::string& text) { (void)commands_.sendServerCommand(serverId, text); },
      .backup = [&]() -> Status {
        // Only success or the error matters to the runner, so the backup record is dropped here.
        if (auto b = backups_.createBackup(serverId); !b) return fail(b.error());
        return ok();
      },
      .restart = [&] { return servers_.restartServer(serverId); },
      .log = [&](std::string_view level, const std::string& line) { (void)core_.db->Log(level, line, serverId); },
      .sleep = [&](std::chrono::seconds d) { return core_.sleeper->sleepFor(d, core_.stopToken()); },
  };
  (void)runChain(ops, *spec);
}

}  // namespace mavol::app
