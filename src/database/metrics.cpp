// Resource samples, server events and player sessions.

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "database/db_impl.hpp"

namespace mavol::database {

namespace {
// Seconds in one averaged row. Such a row is stamped with the start of its bucket, a multiple of
// 300, and carries res 1; raw samples carry res 0.
constexpr int64_t kBucket = 300;
constexpr int64_t kRawKeep = 24 * 3600;
constexpr int64_t kKeep = 7 * 24 * 3600;
// The servers that have metrics rows, found by stepping from one to the next in the index
// rather than by reading it whole; each statement then works on one index range per server.
constexpr std::string_view kServerIds =
    "WITH RECURSIVE ids(id) AS (SELECT min(server_id) FROM metrics UNION ALL "
    "SELECT (SELECT min(server_id) FROM metrics WHERE server_id > id) FROM ids "
    "WHERE id IS NOT NULL) ";
}  // namespace

Status DB::AddMetric(int64_t serverId, int64_t ts, double cpu, double memMb, int64_t players) {
  // An empty optional is bound as NULL, which keeps an unknown count apart from a known count of
  // 0.
  std::optional<int64_t> p;
  if (players >= 0) p = players;
  return impl_->withFast([&](sql::Conn& c) {
    return c.run("INSERT INTO metrics (server_id, ts, res, cpu, mem_mb, players) "
                 "VALUES (?1, ?2, 0, ?3, ?4, ?5)",
                 serverId, ts, cpu, memMb, p);
  });
}

Status DB::AddServerEvent(int64_t serverId, int64_t ts, std::string_view kind,
                          std::string_view detail) {
  // Unlike samples, events take the durable path, unless a queued write adds them.
  return impl_->with([&](sql::Conn& c) {
    return c.run("INSERT INTO server_events (server_id, ts, kind, detail) VALUES (?1, ?2, ?3, ?4)",
                 serverId, ts, kind, detail);
  });
}

Result<MetricSeries> DB::Metrics(int64_t serverId, int64_t since) {
  // Both lists are read under one hold of the mutex, so no write through this handle falls between
  // them.
  return impl_->with([&](sql::Conn& c) -> Result<MetricSeries> {
    auto metrics = collect<Metric>(
        // The two index ranges, merged in time order without a sort and without reading the
        // table.
        c.query("SELECT ts, cpu, mem_mb, players, res FROM metrics "
                "WHERE server_id = ?1 AND res = 1 AND ts >= ?2 UNION ALL "
                "SELECT ts, cpu, mem_mb, players, res FROM metrics "
                "WHERE server_id = ?1 AND res = 0 AND ts >= ?2 ORDER BY 1",
                serverId, since),
        [](const sql::Stmt& s) {
          return Metric{s.int64(0), s.real(1), s.real(2), s.optInt64(3), s.int64(4)};
        });
    if (!metrics) return std::unexpected(metrics.error());
    // The rowid settles the order of events that share a second.
    auto events = collect<ServerEvent>(
        c.query("SELECT ts, kind, detail FROM server_events "
                "WHERE server_id = ?1 AND ts >= ?2 ORDER BY ts, rowid",
                serverId, since),
        [](const sql::Stmt& s) { return ServerEvent{s.int64(0), s.text(1), s.text(2)}; });
    if (!events) return std::unexpected(events.error());
    return MetricSeries{std::move(*metrics), std::move(*events)};
  });
}

// The steps depend on their order: sum the old raw rows, delete them, insert the averages, then
// age out. Nothing is committed before the last line, so a failure on the way can't leave samples
// deleted without their averages.
Status DB::CompactMetrics(int64_t now) {
  int64_t cutoff = now - kRawKeep;
  // The doubled modulo keeps the remainder non-negative, as % takes the sign of its left side.
  // With now = 1000000 the cutoff goes from 913600 to 913500. Without the alignment a bucket could
  // be compacted in part now and get a second averaged row from a later run.
  cutoff -= ((cutoff % kBucket) + kBucket) % kBucket;  // floor to a bucket boundary
  // With now = 1000000 this is 395200, and the first bucket start at or after it is 395400. When
  // `oldest` is itself a boundary, the outer modulo turns the added 300 into 0.
  const int64_t oldest = now - kKeep;
  // A bucket stamped before `oldest` would go again in this run, so it is not made.
  const int64_t firstBucket = oldest + (kBucket - oldest % kBucket) % kBucket;
  return impl_->withFast([&](sql::Conn& c) -> Status {
    auto tx = sql::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // The raw rows before the cutoff are summed into their buckets here: SQLite would sort them
    // to group them. Means skip no CPU or memory; the count is the highest known one, NULL when
    // none is known.
    struct Bucket {
      double cpu = 0, mem = 0;
      int64_t n = 0;
      std::optional<int64_t> players;
    };
    // The key is (server id, bucket start). Memory grows with the number of buckets, not of
    // samples, and the inserts below run in key order.
    std::map<std::pair<int64_t, int64_t>, Bucket> buckets;
    {
      // The inner block destroys this reading statement before the rows it walks are deleted.
      auto st = c.query(std::string(kServerIds) +
                            "SELECT server_id, ts, cpu, mem_mb, players FROM metrics "
                            "WHERE server_id IN (SELECT id FROM ids) AND res = 0 AND ts >= ?2 AND ts < ?1",
                        cutoff, firstBucket);
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto r = st->step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
        // Integer division drops the remainder: ts 913499 lands in bucket 913200. The first row of
        // a bucket creates it with zero sums.
        Bucket& b = buckets[{st->int64(0), st->int64(1) / kBucket * kBucket}];
        b.cpu += st->real(2);
        b.mem += st->real(3);
        ++b.n;
        // Counts of unknown, 3 and 1 give 3; an unknown count never replaces a known one.
        if (auto p = st->optInt64(4); p && (!b.players || *p > *b.players)) b.players = p;
      }
    }
    // This has no lower bound, unlike the read above: raw rows before `firstBucket` go without
    // leaving an average.
    if (auto s = c.run(std::string(kServerIds) +
                           "DELETE FROM metrics WHERE server_id IN (SELECT id FROM ids) AND res = 0 AND ts < ?1",
                       cutoff);
        !s)
      return s;
    // Prepared once and bound anew for each bucket.
    auto add = c.prepare("INSERT INTO metrics (server_id, ts, res, cpu, mem_mb, players) "
                         "VALUES (?1, ?2, 1, ?3, ?4, ?5)");
    if (!add) return std::unexpected(add.error());
    for (const auto& [key, b] : buckets) {
      // A bucket exists only because a row was added to it, so n is at least 1 and the divisions
      // hold.
      const double n = static_cast<double>(b.n);
      if (auto s = add->bindAll(key.first, key.second, b.cpu / n, b.mem / n, b.players); !s) return s;
      if (auto s = add->run(); !s) return s;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      add->reset();
    }
    // Raw rows older than `oldest` went with the cutoff above; buckets age out here.
    if (auto s = c.run(std::string(kServerIds) +
                           "DELETE FROM metrics WHERE server_id IN (SELECT id FROM ids) AND res = 1 AND ts < ?1",
                       oldest);
        !s)
      return s;
    if (auto s = c.run("DELETE FROM server_events WHERE ts < ?1", oldest); !s) return s;
    return tx->commit();
  });
}

Status DB::DeleteMetrics(int64_t serverId) {
  // No transaction joins the two deletes: if the second fails the metrics are already gone, and
  // calling again removes the events.
  return impl_->with([&](sql::Conn& c) -> Status {
    if (auto s = c.run("DELETE FROM metrics WHERE server_id = ?1", serverId); !s) return s;
    return c.run("DELETE FROM server_events WHERE server_id = ?1", serverId);
  });
}

namespace {

// Takes the connection, not the handle, because its callers already hold the mutex, which is not
// recursive. This also lets SyncPlayers run it inside its own transaction.
Status playerJoined(sql::Conn& c, int64_t serverId, std::string_view rawName,
                    std::string_view playerId, int64_t time) {
  const std::string_view name = utf8::trim(rawName);
  // A name of nothing but white space is skipped and counts as success.
  if (name.empty()) return {};
  int64_t open = 0;
  if (auto st = c.query("SELECT count(*) FROM player_sessions "
                        "WHERE server_id = ?1 AND name = ?2 AND left_at = 0",
                        serverId, name)) {
    if (auto r = st->step(); r && *r) open = st->int64(0);
  }
  // left_at 0 is the mark of an open session; playerLeft and CloseOpenSessions look for it.
  if (open == 0)
    return c.run("INSERT INTO player_sessions (server_id, name, player_id, joined_at, left_at) "
                 "VALUES (?1, ?2, ?3, ?4, 0)",
                 serverId, name, playerId, time);
  // A repeated join keeps the first join time, and an empty id never erases a known one.
  if (!playerId.empty())
    (void)c.run("UPDATE player_sessions SET player_id = ?1 "
                "WHERE server_id = ?2 AND name = ?3 AND left_at = 0",
                playerId, serverId, name);
  return {};
}

// A leave stamped before the join gives a session of zero length: joined 100, left 90 is stored as
// 100. A name without an open session matches no row and changes nothing.
Status playerLeft(sql::Conn& c, int64_t serverId, std::string_view rawName, int64_t time) {
  return c.run("UPDATE player_sessions SET left_at = max(?1, joined_at) "
               "WHERE server_id = ?2 AND name = ?3 AND left_at = 0",
               time, serverId, utf8::trim(rawName));
}

}  // namespace

Status DB::PlayerJoined(int64_t serverId, std::string_view name, std::string_view playerId,
                        int64_t time) {
  return impl_->with([&](sql::Conn& c) { return playerJoined(c, serverId, name, playerId, time); });
}

Status DB::PlayerLeft(int64_t serverId, std::string_view name, int64_t time) {
  return impl_->with([&](sql::Conn& c) { return playerLeft(c, serverId, name, time); });
}

Status DB::SyncPlayers(int64_t serverId, const PlayerSync& sync) {
  return impl_->with([&](sql::Conn& c) -> Status {
    // One commit for the whole sync instead of one per statement.
    auto tx = sql::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    Status first;
    // Remembers the first failure only; the statements after it still run.
    auto keep = [&](Status s) {
      if (first && !s) first = s;
    };
    for (const auto& p : sync.present)
      keep(playerJoined(c, serverId, p.name, p.playerId, p.joined));
    // Leaves come after joins, so a name in both lists ends up closed.
    for (const auto& name : sync.left) keep(playerLeft(c, serverId, name, sync.leftAt));
    if (sync.count) keep(setServerPlayers(c, serverId, *sync.count));
    // The commit runs even after a failed statement, to keep what did succeed; its own error is
    // returned only when nothing failed before it.
    keep(tx->commit());
    return first;
  });
}

Status DB::CloseOpenSessions(int64_t serverId, int64_t time) {
  // Closes the sessions of all names at one time, but leaves the server's stored player count as
  // it is.
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE player_sessions SET left_at = max(?1, joined_at) "
                 "WHERE server_id = ?2 AND left_at = 0",
                 time, serverId);
  });
}

Result<std::vector<PlayerRecord>> DB::PlayerHistory(int64_t serverId) {
  // Read once, so that every open session is measured to the same moment.
  const int64_t now = impl_->now();
  return impl_->with([&](sql::Conn& c) -> Result<std::vector<PlayerRecord>> {
    struct Row {
      std::string name, playerId;
      int64_t joined, left;
    };
    auto rows = collect<Row>(
        c.query("SELECT name, player_id, joined_at, left_at FROM player_sessions "
                "WHERE server_id = ?1 ORDER BY joined_at, id",
                serverId),
        [](const sql::Stmt& s) { return Row{s.text(0), s.text(1), s.int64(2), s.int64(3)}; });
    if (!rows) return std::unexpected(rows.error());

    // Keyed by the exact stored name: names that differ in case are separate players.
    std::map<std::string, PlayerRecord> byName;
    for (const Row& r : *rows) {
      const bool open = r.left == 0;
      // An open session ends now; a join stamped after now counts as zero length.
      const int64_t end = open ? std::max(now, r.joined) : r.left;
      auto [it, fresh] = byName.try_emplace(r.name);
      PlayerRecord& p = it->second;
      // A new record takes its bounds from its first session, so that min and max below compare
      // real times, not the initial values.
      if (fresh) {
        p.Name = r.name;
        p.FirstSeen = r.joined;
        p.LastSeen = end;
      }
      p.FirstSeen = std::min(p.FirstSeen, r.joined);
      p.LastSeen = std::max(p.LastSeen, end);
      p.Sessions++;
      // Sessions 100 to 160 and one open since 200, with now = 230, add up to 60 + 30 = 90
      // seconds, with LastSeen 230 and Online true.
      p.TotalSeconds += end - r.joined;
      p.Online = p.Online || open;
      if (!r.playerId.empty()) p.PlayerID = r.playerId;  // rows run oldest to newest
    }
    std::vector<PlayerRecord> out;
    out.reserve(byName.size());
    for (auto& [_, p] : byName) out.push_back(std::move(p));
    // The map hands the records over in name order, and the stable sort keeps that order among
    // equal LastSeen.
    std::stable_sort(out.begin(), out.end(), [](const PlayerRecord& a, const PlayerRecord& b) {
      return a.LastSeen > b.LastSeen;
    });
    return out;
  });
}

Status DB::DeletePlayerHistory(int64_t serverId) {
  // Open sessions go too; a player still online gets a new one at the next PlayerJoined or sync
  // that names them.
  return impl_->with([&](sql::Conn& c) {
    return c.run("DELETE FROM player_sessions WHERE server_id = ?1", serverId);
  });
}

}  // namespace mavol::database
