#pragma once
// What the DB's source files share: the handle's state and the row readers.

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"
#include "database/db.hpp"
#include "database/sqlite.hpp"
#include "database/store_writer.hpp"

namespace mavol::database {

inline Error closedError() { return Error("database is closed", ErrorKind::Closed); }

// How a commit waits for the disk. Full: synced before it returns, so what the program reports
// done outlasts a power cut. Normal (beside WAL): synced at the next checkpoint, so a power cut may
// take the last few seconds of commits; only the console's queued rows and the samples use it.
enum class Sync { Normal = 1, Full = 2 };

// Set while the store writer runs a queued write: its statements take the fast path.
inline thread_local bool queuedWrite = false;

struct DB::Impl {
  std::mutex mu;  // serialises every statement and transaction on `conn`
  sql::Conn conn;
  Clock* clock = nullptr;
  std::string valheimPassword;
  StoreWriter writer{kWriteQueue};
  Sync sync = Sync::Full;  // what the connection is set to (under mu)
  bool readOnly = false;   // opened with OpenOptions::readOnly

  int64_t now() const { return unixSeconds(clock->now()); }

  // Runs f(conn) under the lock, or answers "database is closed". Its commits are durable,
  // unless it runs as a queued write.
  template <class F>
  auto with(F&& f) -> decltype(f(conn)) {
    return withSync(queuedWrite ? Sync::Normal : Sync::Full, std::forward<F>(f));
  }
  // For rows whose last seconds may be lost at a power cut (samples).
  template <class F>
  auto withFast(F&& f) -> decltype(f(conn)) {
    return withSync(Sync::Normal, std::forward<F>(f));
  }

  template <class F>
  auto withSync(Sync want, F&& f) -> decltype(f(conn)) {
    std::lock_guard lock(mu);
    if (!conn.isOpen()) return std::unexpected(closedError());
    // Changed only when it differs: the pragma cannot change inside a transaction, and none is
    // open between calls.
    if (want != sync) {
      if (auto s = conn.exec(want == Sync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); !s)
        return std::unexpected(s.error());
      sync = want;
    }
    return f(conn);
  }
};

inline Status setServerPlayers(sql::Conn& c, int64_t id, int64_t count) {
  return c.run("UPDATE servers SET player_count = ?1 WHERE id = ?2", count, id);
}

// Inserts every column of a game but its id. With onlyIfMissing the insert is skipped when a game
// with the same slug exists (also on old files whose slug column has no unique index).
inline Status insertGame(sql::Conn& c, const Game& g, bool onlyIfMissing) {
  constexpr std::string_view insert =
      "INSERT INTO games (name, slug, icon, executable_win, executable_linux, launch_args, "
      "stop_command, default_port, console_ready_regex, console_join_regex, console_leave_regex, "
      "console_chat_regex, steam_app_id, steam_anonymous, requires_steamcmd, supports_rcon, "
      "rcon_port, verified) ";
  constexpr std::string_view values =
      "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18";
  const std::string sql =
      onlyIfMissing
          ? fmt::format("{}SELECT {} WHERE NOT EXISTS (SELECT 1 FROM games WHERE slug = ?2)",
                        insert, values)
          : fmt::format("{}VALUES ({})", insert, values);
  return c.run(sql, g.Name, g.Slug, g.Icon, g.ExecutableWin, g.ExecutableLinux, g.LaunchArgs,
               g.StopCommand, g.DefaultPort, g.ConsoleReadyRegex, g.ConsoleJoinRegex,
               g.ConsoleLeaveRegex, g.ConsoleChatRegex, g.SteamAppID, g.SteamAnonymous,
               g.RequiresSteamCMD, g.SupportsRCON, g.RCONPort, g.Verified);
}

// Collects every row of a prepared statement through read(stmt) -> T; a failing step ends the
// list with its error.
template <class T, class F>
Result<std::vector<T>> collect(Result<sql::Stmt> st, F read) {
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    out.push_back(read(*st));
  }
  return out;
}

// Reads the single row of a prepared statement; none: ErrRecordNotFound.
template <class T, class F>
Result<T> single(Result<sql::Stmt> st, F read) {
  if (!st) return std::unexpected(st.error());
  auto r = st->step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(ErrRecordNotFound);
  return read(*st);
}

}  // namespace mavol::database
