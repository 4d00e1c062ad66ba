// The activity log and the key/value settings store.

#include <cstdio>

#include "database/db_impl.hpp"

namespace mavol::database {

// A serverId of 0 means the line belongs to no server; it is stored as 0, and only the standard
// error form leaves it out.
Status DB::Log(std::string_view level, std::string_view message, int64_t serverId) {
  // Going through `with` although the connection is unused keeps lines of concurrent callers apart
  // and still answers a closed store with its error.
  if (impl_->readOnly)
    return impl_->with([&](sql::Conn&) -> Status {
      const std::string line = serverId != 0 ? fmt::format("mavol {}: {} (server {})\n", level, message, serverId)
                                             : fmt::format("mavol {}: {}\n", level, message);
      std::fwrite(line.data(), 1, line.size(), stderr);
      return {};
    });
  // The time is read under the lock, so stamps are taken in the order the rows are inserted.
  return impl_->with([&](sql::Conn& c) {
    return c.run("INSERT INTO activity_logs (ts, level, message, server_id) VALUES (?1, ?2, ?3, ?4)",
                 impl_->now(), level, message, serverId);
  });
}

Result<std::vector<ActivityLog>> DB::RecentLogs(int64_t limit) {
  if (limit < 1) limit = 100;
  return impl_->with([&](sql::Conn& c) -> Result<std::vector<ActivityLog>> {
    // Ordering by id rather than ts keeps lines of the same second in insertion order, even when
    // the clock is set back.
    return collect<ActivityLog>(
        c.query("SELECT id, ts, level, message, server_id FROM activity_logs "
                "ORDER BY id DESC LIMIT ?1",
                limit),
        [](const sql::Stmt& s) {
          return ActivityLog{s.int64(0), s.int64(1), s.text(2), s.text(3), s.int64(4)};
        });
  });
}

Result<std::string> DB::GetSetting(std::string_view key) {
  return impl_->with([&](sql::Conn& c) -> Result<std::string> {
    return single<std::string>(c.query("SELECT value FROM settings WHERE key = ?1", key),
                               [](const sql::Stmt& s) { return s.text(0); });
  });
}

std::string DB::GetSettingDefault(std::string_view key, std::string_view def) {
  auto v = GetSetting(key);
  // A stored empty value is a value and comes back as it is; `def` stands in only when GetSetting
  // fails.
  return v ? *v : std::string(def);
}

Status DB::SetSetting(std::string_view key, std::string_view value) {
  return impl_->with([&](sql::Conn& c) {
    // One upsert needs no earlier read to choose between insert and update; the conflict clause
    // relies on `key` being unique.
    return c.run("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, value);
  });
}

Status DB::DeleteSetting(std::string_view key) {
  return impl_->with(
      [&](sql::Conn& c) { return c.run("DELETE FROM settings WHERE key = ?1", key); });
}

Result<std::map<std::string, std::string>> DB::AllSettings() {
  return impl_->with([](sql::Conn& c) -> Result<std::map<std::string, std::string>> {
    auto st = c.query("SELECT key, value FROM settings");
    if (!st) return std::unexpected(st.error());
    std::map<std::string, std::string> out;
    for (;;) {
      auto r = st->step();
      // A failing step discards the pairs read so far, so a caller never takes part of the
      // settings for all of them.
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      out.emplace(st->text(0), st->text(1));
    }
    return out;
  });
}

}  // namespace mavol::database
