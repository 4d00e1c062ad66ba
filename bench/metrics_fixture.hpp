#pragma once
// Shared by the metrics benchmarks: a store file filled through one raw SQLite connection, and
// timing helpers. The shapes are those the sampler and the janitor leave behind.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "timing.hpp"

namespace mavol::bench {

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A raw connection on the store file (the schema is the program's, made by DB::Open first).
class Raw {
 public:
  explicit Raw(const std::string& file) {
    check(sqlite3_open(file.c_str(), &db_), db_, "open");
    sqlite3_busy_timeout(db_, 30000);  // the program's janitor may hold the file for a moment
  }
  ~Raw() { sqlite3_close(db_); }
  sqlite3* get() { return db_; }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql); }

  // Inserts rows (server, ts, res, cpu, mem, players or -1 for NULL) in one transaction.
  template <class Fill>
  void insertMetrics(Fill fill) {
    exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, "INSERT INTO metrics (server_id, ts, res, cpu, mem_mb, players) VALUES (?,?,?,?,?,?)",
                             -1, &st, nullptr),
          db_, "prepare insert");
    fill([&](int64_t server, int64_t ts, int res, double cpu, double mem, int64_t players) {
      sqlite3_bind_int64(st, 1, server);
      sqlite3_bind_int64(st, 2, ts);
      sqlite3_bind_int(st, 3, res);
      sqlite3_bind_double(st, 4, cpu);
      sqlite3_bind_double(st, 5, mem);
      if (players < 0) sqlite3_bind_null(st, 6);
      else sqlite3_bind_int64(st, 6, players);
      check(sqlite3_step(st), db_, "insert");
      sqlite3_reset(st);
    });
    sqlite3_finalize(st);
    exec("COMMIT");
  }

  // Steps every row of a prepared statement, reading each column, and returns the row count.
  int64_t stepAll(const char* sql, const std::function<void(sqlite3_stmt*)>& bind = {}) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), db_, sql);
    if (bind) bind(st);
    int64_t rows = 0;
    double sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(st); ++c) sink += sqlite3_column_double(st, c);
    }
    sqlite3_finalize(st);
    if (sink == -1) std::puts("");  // keeps the reads
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The median of `rounds` timings of fn, in milliseconds.
inline double medianMs(int rounds, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(seconds(fn) * 1000);
  return median(ms);
}

constexpr int kServers = 20;
constexpr int64_t kDay = 86400;

// The steady shape for each server: raw 15-s rows for the newest 24 h (plus `extraRaw` seconds
// more), 5-minute rows before them back to 7 days, and a crash and a restart every day. Rows are
// written oldest first with the servers interleaved, as the sampler and the janitor write them.
inline void fillSteady(Raw& raw, int64_t now, int64_t extraRaw = 0) {
  raw.insertMetrics([&](auto add) {
    const int64_t rawFrom = now - kDay - extraRaw;
    for (int64_t ts = now - 7 * kDay; ts < rawFrom; ts += 300)
      for (int s = 1; s <= kServers; ++s) add(s, ts - ts % 300, 1, 20 + s, 500, s % 3 ? 4 : -1);
    for (int64_t ts = rawFrom; ts <= now; ts += 15)
      for (int s = 1; s <= kServers; ++s) add(s, ts, 0, 20 + s, 500, s % 3 ? 4 : -1);
  });
  raw.exec("BEGIN");
  for (int s = 1; s <= kServers; ++s)
    for (int d = 0; d < 7; ++d) {
      std::string sql = "INSERT INTO server_events (server_id, ts, kind, detail) VALUES (" + std::to_string(s) + ", " +
                        std::to_string(now - d * kDay - 3600) + ", 'crash', 'exit code 1'), (" + std::to_string(s) +
                        ", " + std::to_string(now - d * kDay - 3500) + ", 'autorestart', 'attempt 1 of 3')";
      raw.exec(sql.c_str());
    }
  raw.exec("COMMIT");
}

}  // namespace mavol::bench
