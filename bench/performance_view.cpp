// performance_view: GetPerformance(id, "7d") as the page receives it (the bound operation's JSON
// text) against one prepared SQLite statement stepping the same rows, on one store file holding
// 20 servers × 7 days in the steady shape (raw 15-s rows for the newest 24 h, 5-minute rows
// before, events). Then the same view with the other 19 servers' rows deleted against with them
// present (the index carries it), and the view over a table that was never compacted (7 days
// raw) against its own statement. Prints milliseconds and the three ratios.
//
//   performance_view [rounds]   (default 31; the median round counts)

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/app.hpp"
#include "metrics_fixture.hpp"
#include "quiet_shell.hpp"

using namespace mavol;
using namespace mavol::bench;

namespace {

// The real sleeper, telling when the janitor (the one loop that sleeps an hour) has done its
// start-up round: rows filled before that would be compacted under the measurement.
class JanitorWatch final : public Sleeper {
 public:
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d == std::chrono::hours(1)) {
      std::lock_guard lock(mu_);
      slept_ = true;
      cv_.notify_all();
    }
    return realSleeper().sleepFor(d, stop);
  }
  void waitForJanitor() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slept_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool slept_ = false;
};

struct Bench {
  std::string dir;
  QuietShell shell;
  JanitorWatch watch;
  app::App app;
  int64_t now = 0;

  explicit Bench(const std::string& folder) : dir(folder) {
    setenv("MAVOL_DATA_DIR", dir.c_str(), 1);
    app.core.sleeper = &watch;
    app.startup(shell);
    watch.waitForJanitor();
    database::User u;
    u.ID = 1;
    u.Username = "bench";
    u.Role = "admin";
    app.core.setUser(u);
    const auto games = app.core.db->ListGames();
    for (int s = 1; s <= kServers; ++s) {
      database::Server srv;
      srv.Name = fmt::format("bench {}", s);
      srv.GameID = games->front().ID;
      srv.Directory = dir + "/s" + std::to_string(s);
      auto made = app.core.db->CreateServer(srv);
      if (!made || made->ID != s) {
        fmt::print(stderr, "server {} not made\n", s);
        std::exit(1);
      }
    }
    now = unixSeconds(app.core.clock->now());
  }
  ~Bench() { app.shutdown(); }

  std::string view(int64_t id) {
    auto r = app.operations().callText("GetPerformance", Json::array({id, "7d"}));
    if (!r) {
      fmt::print(stderr, "GetPerformance: {}\n", r.error().message);
      std::exit(1);
    }
    return *r;
  }
};

int64_t stepView(Raw& raw, int64_t id, int64_t since) {
  // The fastest statement for them: the two index ranges merged in time order.
  return raw.stepAll("SELECT ts, cpu, mem_mb, players, res FROM metrics WHERE server_id = ?1 AND res = 1 AND ts >= ?2 "
                     "UNION ALL SELECT ts, cpu, mem_mb, players, res FROM metrics "
                     "WHERE server_id = ?1 AND res = 0 AND ts >= ?2 ORDER BY 1",
                     [&](sqlite3_stmt* st) {
                       sqlite3_bind_int64(st, 1, id);
                       sqlite3_bind_int64(st, 2, since);
                     });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  const std::string root = (std::filesystem::temp_directory_path() / "mavol-bench-perf").string();
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  {
    Bench b(root + "/steady");
    Raw raw(b.app.core.cfg.DBPath);
    fillSteady(raw, b.now);
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const int64_t id = 7, since = b.now - 7 * kDay;
    const size_t bytes = b.view(id).size();
    const double viewMs = medianMs(rounds, [&] { b.view(id); });
    const double stepMs = medianMs(rounds, [&] { stepView(raw, id, since); });
    const double readMs = medianMs(rounds, [&] { (void)b.app.core.db->Metrics(id, since); });
    fmt::print("steady 7d view: {} rows stepped, {} bytes of JSON\n", stepView(raw, id, since), bytes);
    fmt::print("  GetPerformance {:.2f} ms (the store's read {:.2f} ms), statement {:.2f} ms, ratio {:.2f} (target <= 2.0)\n",
               viewMs, readMs, stepMs, viewMs / stepMs);

    raw.exec("DELETE FROM metrics WHERE server_id <> 7; DELETE FROM server_events WHERE server_id <> 7;");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    b.view(id);
    const double aloneMs = medianMs(rounds, [&] { b.view(id); });
    fmt::print("  alone {:.2f} ms against {:.2f} ms with 19 other servers: ratio {:.2f} (target <= 1.2)\n",
               aloneMs, viewMs, viewMs / aloneMs);
  }
  {
    Bench b(root + "/raw");
    Raw raw(b.app.core.cfg.DBPath);
    fillSteady(raw, b.now, 6 * kDay);  // never compacted: 7 days of raw rows
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const int64_t id = 7, since = b.now - 7 * kDay;
    const double viewMs = medianMs(rounds, [&] { b.view(id); });
    const double stepMs = medianMs(rounds, [&] { stepView(raw, id, since); });
    fmt::print("raw 7d view: {} rows stepped\n", stepView(raw, id, since));
    fmt::print("  GetPerformance {:.2f} ms, statement {:.2f} ms, ratio {:.2f} (target <= 2.0)\n", viewMs, stepMs,
               viewMs / stepMs);
  }
  std::filesystem::remove_all(root);
}
