// metrics_compaction: CompactMetrics on 1,000,000 raw rows of 20 servers over about 8.7 days
// against a read-only GROUP BY of the same buckets; and the hourly run on the steady 7-day table
// with one hour due against one full scan of that table. Each round works on a fresh copy of the
// filled store file. Prints milliseconds (how long the connection is held: every other store
// call waits that long) and both ratios.
//
//   metrics_compaction [rounds]   (default 5; the median round counts)

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "database/db.hpp"
#include "metrics_fixture.hpp"

using namespace mavol;
using namespace mavol::bench;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'800'000'000;

// A store file made by the program's own Open (schema and indexes), then filled raw.
void makeStore(const std::string& file, const std::function<void(Raw&)>& fill) {
  fs::remove(file);
  auto db = database::DB::Open(file);
  if (!db) {
    fmt::print(stderr, "open: {}\n", db.error().message);
    std::exit(1);
  }
  (void)(*db)->Close();
  Raw raw(file);
  fill(raw);
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// fn on a fresh copy of the file each round, returning the milliseconds it measured; the median.
double onCopies(int rounds, const std::string& file, const std::function<double(const std::string&)>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const std::string copy = file + ".copy";
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::remove(copy + "-wal");
    fs::remove(copy + "-shm");
    ms.push_back(fn(copy));
  }
  return median(ms);
}

double compactMs(int rounds, const std::string& file) {
  return onCopies(rounds, file, [](const std::string& copy) {
    auto opened = database::DB::Open(copy);
    if (!opened) std::exit(1);
    // A running program's log is already begun; the first write to a fresh one syncs its header.
    (void)(*opened)->SetSetting("bench_warm", "1");
    const double ms = medianMs(1, [&] {
      if (auto st = (*opened)->CompactMetrics(kNow); !st) {
        fmt::print(stderr, "compact: {}\n", st.error().message);
        std::exit(1);
      }
    });
    (void)(*opened)->Close();
    return ms;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string root = (fs::temp_directory_path() / "mavol-bench-compact").string();
  fs::remove_all(root);
  fs::create_directories(root);

  // 1,000,000 raw rows: 50,000 per server at 15 s, about 8.7 days up to now, oldest first.
  const std::string million = root + "/million.db";
  makeStore(million, [](Raw& raw) {
    raw.insertMetrics([](auto add) {
      for (int64_t i = 50'000 - 1; i >= 0; --i)
        for (int s = 1; s <= kServers; ++s) add(s, kNow - i * 15, 0, 10 + i % 50, 400 + s, i % 7 ? i % 5 : -1);
    });
  });
  int64_t cutoff = kNow - kDay;
  cutoff -= cutoff % 300;
  const double groupMs = onCopies(rounds, million, [&](const std::string& copy) {
    Raw raw(copy);
    return medianMs(1, [&] {
      raw.stepAll("SELECT server_id, ts / 300, avg(cpu), avg(mem_mb), max(players) FROM metrics "
                  "WHERE res = 0 AND ts < ?1 GROUP BY server_id, ts / 300",
                  [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, cutoff); });
    });
  });
  const double bigMs = compactMs(rounds, million);
  fmt::print("1,000,000 raw rows: CompactMetrics {:.1f} ms (the connection held that long), GROUP BY {:.1f} ms, "
             "ratio {:.2f} (target <= 3.0)\n",
             bigMs, groupMs, bigMs / groupMs);

  // The steady table an hourly run finds: one hour of raw rows has become due.
  const std::string steady = root + "/steady.db";
  makeStore(steady, [](Raw& raw) { fillSteady(raw, kNow, 3600); });
  const double scanMs = onCopies(rounds, steady, [](const std::string& copy) {
    Raw raw(copy);
    raw.stepAll("SELECT 1 FROM metrics LIMIT 0");  // the schema is read, as the store's own connection has it
    return medianMs(1, [&] { raw.stepAll("SELECT sum(cpu), sum(mem_mb), count(players) FROM metrics"); });
  });
  const double hourlyMs = compactMs(rounds, steady);
  fmt::print("steady 7 days, one hour due: CompactMetrics {:.2f} ms (the connection held that long), full scan "
             "{:.2f} ms, ratio {:.2f} (target <= 0.25)\n",
             hourlyMs, scanMs, hourlyMs / scanMs);
  fs::remove_all(root);
}
