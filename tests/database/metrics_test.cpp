// Metrics, their compaction, server events and player sessions.

#include <algorithm>
#include <cmath>
#include <map>

#include "fixture.hpp"

namespace mavol::database::testing {
namespace {

// One raw sample as the test generates it, kept in memory so that the expected buckets can be
// worked out apart from the store.
struct Sample {
  int64_t ts;
  double cpu, mem;
  int64_t players;  // -1 = unknown
};

// Writes 30 hours of samples for two servers, compacts them, and compares the result with averages
// and maxima computed here. Samples from the cutoff on must stay raw, and older ones must collapse
// into one row per 300 seconds.
TEST_F(DbTest, CompactionOfThirtyHoursOfSamples) {
  const int64_t t = 1'700'000'123;  // not on a bucket boundary
  // The cutoff is one day back, rounded down to a bucket start so that no bucket is half raw and
  // half compacted. Here t - 86400 = 1699913723, which rounds down to 1699913700.
  const int64_t cutoff = (t - 86400) / 300 * 300;
  std::map<int64_t, std::vector<Sample>> bySrv;
  // Opening the store first creates the metrics table that the raw inserts below rely on.
  db();
  {
    // Rows as AddMetric writes them, in one transaction to keep the test fast.
    Raw raw(path_);
    raw.exec("BEGIN");
    for (int64_t srv : {1, 2}) {
      int i = 0;
      // 108000 seconds in steps of 15 make 7200 samples per server. The first one lies 23 seconds
      // into its bucket, so the oldest bucket holds 19 samples where the later compacted ones hold
      // 20.
      for (int64_t ts = t - 30 * 3600; ts < t; ts += 15, i++) {
        // Every fourth sample has an unknown player count, written as NULL. The others run from 0
        // to 8, so a known zero occurs beside unknown counts.
        Sample s{ts, double((i * 7 + srv) % 13), 100.0 + (i % 11), (i % 4 == 0) ? -1 : (i + srv) % 9};
        bySrv[srv].push_back(s);
        raw.exec(fmt::format("INSERT INTO metrics (server_id, ts, res, cpu, mem_mb, players) "
                             "VALUES ({}, {}, 0, {}, {}, {})",
                             srv, s.ts, s.cpu, s.mem,
                             s.players < 0 ? std::string("NULL") : std::to_string(s.players)));
      }
    }
    raw.exec("COMMIT");
  }
  ASSERT_TRUE(db().CompactMetrics(t));

  for (auto& [srv, samples] : bySrv) {
    SCOPED_TRACE(srv);
    // What each old bucket should become.
    struct Agg {
      double cpu = 0, mem = 0;
      int n = 0;
      // Stays empty until a sample with a known count arrives, so a bucket of unknown counts is
      // not mistaken for one with zero players.
      std::optional<int64_t> players;
    };
    std::map<int64_t, Agg> want;
    size_t rawWant = 0;
    for (auto& s : samples) {
      if (s.ts >= cutoff) {
        rawWant++;
        continue;
      }
      Agg& a = want[s.ts / 300 * 300];
      a.cpu += s.cpu;
      a.mem += s.mem;
      a.n++;
      // Players take the highest known count, while CPU and memory are averaged over the samples
      // in the bucket.
      if (s.players >= 0) a.players = std::max(a.players.value_or(0), s.players);
    }
    auto got = db().Metrics(srv, 0);
    ASSERT_TRUE(got);
    size_t raw = 0;
    std::map<int64_t, Metric> compacted;
    for (auto& m : got->Metrics) {
      // Res 0 marks a raw row and res 1 a compacted one. A raw row older than the cutoff would
      // mean that compaction missed it.
      if (m.Res == 0) {
        raw++;
        EXPECT_GE(m.TS, cutoff);
      } else {
        EXPECT_EQ(m.Res, 1);
        EXPECT_TRUE(compacted.emplace(m.TS, m).second) << "two rows for bucket " << m.TS;
      }
    }
    EXPECT_EQ(raw, rawWant);
    ASSERT_EQ(compacted.size(), want.size());
    // Checks the bucket count by arithmetic, without the generated samples: (1699913700 -
    // 1699892100) / 300 = 72.
    EXPECT_EQ(compacted.size(), (cutoff - (t - 30 * 3600) / 300 * 300) / 300);
    for (auto& [ts, a] : want) {
      ASSERT_TRUE(compacted.contains(ts)) << ts;
      const Metric& m = compacted[ts];
      EXPECT_NEAR(m.CPU, a.cpu / a.n, 1e-9);
      EXPECT_NEAR(m.MemMB, a.mem / a.n, 1e-9);
      EXPECT_EQ(m.Players, a.players);
    }
    EXPECT_TRUE(std::is_sorted(got->Metrics.begin(), got->Metrics.end(),
                               [](const Metric& a, const Metric& b) { return a.TS < b.TS; }));
  }

  // A second run finds nothing more to do.
  auto before = db().Metrics(1, 0)->Metrics.size();
  // Uses the same t, so the cutoff does not move and the compacted rows must not be merged or
  // dropped again.
  ASSERT_TRUE(db().CompactMetrics(t));
  EXPECT_EQ(db().Metrics(1, 0)->Metrics.size(), before);
}

TEST_F(DbTest, CompactedBucketPlayersIgnoreUnknownCounts) {
  const int64_t t = 1'700'000'000;
  // Two days back puts the samples well past the one-day cutoff. The value is a bucket start,
  // 1699827000, so offsets 10 and 20 stay inside that bucket.
  const int64_t old = (t - 2 * 86400) / 300 * 300;
  // Three samples share one server and timestamp, so the table has to accept equal times. Here -1
  // stands for an unknown count.
  for (int64_t p : {-1, -1, -1}) ASSERT_TRUE(db().AddMetric(1, old + 10, 1, 1, p));
  for (int64_t p : {2, -1, 3}) ASSERT_TRUE(db().AddMetric(2, old + 20, 1, 1, p));
  ASSERT_TRUE(db().CompactMetrics(t));
  auto a = db().Metrics(1, 0);
  auto b = db().Metrics(2, 0);
  ASSERT_EQ(a->Metrics.size(), 1u);
  ASSERT_EQ(b->Metrics.size(), 1u);
  // With no known count the bucket stays unknown and becomes JSON null, not 0.
  EXPECT_EQ(a->Metrics[0].Players, std::nullopt);
  EXPECT_EQ(toJson(a->Metrics[0])["players"], Json(nullptr));
  // From 2, unknown and 3 the highest known count is 3.
  EXPECT_EQ(b->Metrics[0].Players, 3);
  // The compacted row carries the start of its bucket, not the sample time of old + 20.
  EXPECT_EQ(b->Metrics[0].TS, old);
}

TEST_F(DbTest, RowsAndEventsOlderThanAWeekGo) {
  const int64_t t = 1'700'000'000;
  const int64_t week = 7 * 86400;
  ASSERT_TRUE(db().AddMetric(1, t - week - 1, 1, 1, 1));
  // The offset of 600 keeps the compacted row inside the week: the limit is 1699395200 and this
  // sample's bucket starts at 1699395600. A sample right at the limit would fall into the bucket
  // starting at 1699395000, which is older than the limit.
  ASSERT_TRUE(db().AddMetric(1, t - week + 600, 1, 1, 1));
  // Inserts a row that is already compacted (res 1), to check that the age limit covers those as
  // well as raw rows.
  Raw(path_).exec(fmt::format("INSERT INTO metrics (server_id, ts, res, cpu, mem_mb, players) "
                              "VALUES (1, {}, 1, 5, 5, NULL)", t - week - 300));
  ASSERT_TRUE(db().AddServerEvent(1, t - week - 1, "crash", "exit status 1"));
  // An event exactly one week old is kept, while the one a second older goes.
  ASSERT_TRUE(db().AddServerEvent(1, t - week, "start", ""));
  ASSERT_TRUE(db().CompactMetrics(t));
  auto got = db().Metrics(1, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Metrics.size(), 1u);  // the newer raw row, now compacted
  EXPECT_EQ(got->Metrics[0].Res, 1);
  EXPECT_EQ(got->Metrics[0].TS, (t - week + 600) / 300 * 300);
  ASSERT_EQ(got->Events.size(), 1u);
  EXPECT_EQ(got->Events[0].Kind, "start");
}

TEST_F(DbTest, MetricsSinceAndEmptyLists) {
  // Rows go in out of time order, so the result must be sorted by timestamp and not by insertion.
  ASSERT_TRUE(db().AddMetric(1, 300, 10, 20, 3));
  ASSERT_TRUE(db().AddMetric(1, 100, 1, 2, -5));
  ASSERT_TRUE(db().AddMetric(1, 200, 1, 2, 0));
  ASSERT_TRUE(db().AddMetric(2, 250, 1, 2, 0));
  ASSERT_TRUE(db().AddServerEvent(1, 150, "stop", ""));
  ASSERT_TRUE(db().AddServerEvent(1, 250, "autorestart", "attempt 1 of 3"));
  // The start time is inclusive: of the samples at 100, 200 and 300, the last two come back.
  // Server 2's sample at 250 must not appear.
  auto got = db().Metrics(1, 200);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Metrics.size(), 2u);
  EXPECT_EQ(got->Metrics[0].TS, 200);
  EXPECT_EQ(toJson(got->Metrics[1]), (Json{{"ts", 300}, {"cpu", 10.0}, {"memMb", 20.0}, {"players", 3}, {"res", 0}}));
  ASSERT_EQ(got->Events.size(), 1u);
  EXPECT_EQ(toJson(got->Events[0]), (Json{{"ts", 250}, {"kind", "autorestart"}, {"detail", "attempt 1 of 3"}}));
  EXPECT_EQ(db().Metrics(1, 0)->Metrics[0].Players, std::nullopt);  // negative stored as unknown

  auto none = db().Metrics(9, 0);
  ASSERT_TRUE(none);
  // A server without data gives empty arrays here, where an empty activity log gives null.
  EXPECT_EQ(toJson(none->Metrics), Json::array());
  EXPECT_EQ(toJson(none->Events), Json::array());

  // Deletes the server's events together with its samples, and leaves server 2 alone.
  ASSERT_TRUE(db().DeleteMetrics(1));
  EXPECT_TRUE(db().Metrics(1, 0)->Metrics.empty());
  EXPECT_TRUE(db().Metrics(1, 0)->Events.empty());
  EXPECT_EQ(db().Metrics(2, 0)->Metrics.size(), 1u);
}

// Repeated joins under one trimmed name keep a single open session with its first join time. A
// left_at of 0 marks a session as open.
TEST_F(DbTest, OneOpenSessionPerTrimmedName) {
  ASSERT_TRUE(db().PlayerJoined(1, "  Alex ", "", 100));
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "", 110));
  // A no-break space, an ideographic space and a line separator are white space too.
  ASSERT_TRUE(db().PlayerJoined(1, "\u00A0Alex\u3000", "", 115));
  // The player id arrives with a later join and is filled into the open row, whose joined_at stays
  // 100.
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "7656119", 120));
  ASSERT_TRUE(db().PlayerJoined(1, "alex", "", 130));  // names match exactly
  // Nothing is left of this name after trimming, so the call succeeds but writes no row.
  ASSERT_TRUE(db().PlayerJoined(1, " \t\u00A0\u2028 ", "id", 140));
  ASSERT_TRUE(db().PlayerJoined(2, "Alex", "", 150));
  Raw raw(path_);
  EXPECT_EQ(raw.rows("SELECT server_id, name, player_id, joined_at, left_at FROM player_sessions ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "Alex", "7656119", "100", "0"},
                                                   {"1", "alex", "", "130", "0"},
                                                   {"2", "Alex", "", "150", "0"}}));

  // The leave time 50 is raised to the join time 100, so a session never has a negative length.
  // The name is trimmed here too, or the open row would not be found.
  ASSERT_TRUE(db().PlayerLeft(1, "Alex\u00A0", 50));  // before the join: zero length
  EXPECT_EQ(raw.value("SELECT left_at FROM player_sessions WHERE id = 1"), "100");
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "", 200));  // a new session after the leave
  // Only sessions still open get the time 400. Alex's first session keeps its end of 100, and
  // server 2's session stays open.
  ASSERT_TRUE(db().CloseOpenSessions(1, 400));
  EXPECT_EQ(raw.rows("SELECT name, joined_at, left_at FROM player_sessions WHERE server_id = 1 ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"Alex", "100", "100"}, {"alex", "130", "400"}, {"Alex", "200", "400"}}));
  EXPECT_EQ(raw.value("SELECT left_at FROM player_sessions WHERE server_id = 2"), "0");
}

TEST_F(DbTest, PlayerHistoryAggregatesSessions) {
  const int64_t t = now();
  EXPECT_EQ(toJson(*db().PlayerHistory(1)), Json::array());
  // Sam: two closed sessions, the id only on the first.
  ASSERT_TRUE(db().PlayerJoined(1, "Sam", "S-1", t - 5000));
  ASSERT_TRUE(db().PlayerLeft(1, "Sam", t - 4000));
  ASSERT_TRUE(db().PlayerJoined(1, "Sam", "", t - 3000));
  ASSERT_TRUE(db().PlayerLeft(1, "Sam", t - 2900));
  // Alex: an old session with one id, online for 10 minutes now with a newer id.
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "A-old", t - 9000));
  ASSERT_TRUE(db().PlayerLeft(1, "Alex", t - 8000));
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "A-new", t - 600));
  ASSERT_TRUE(db().PlayerJoined(2, "Other", "", t - 10));

  // Alex's total is 1000 seconds closed plus 600 still running, so 1600. An open session counts up
  // to the current time, which is also why lastSeen equals t, and the newer id wins over the older
  // one.
  auto h = db().PlayerHistory(1);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ(toJson((*h)[0]), (Json{{"name", "Alex"}, {"playerId", "A-new"}, {"firstSeen", t - 9000},
                                   {"lastSeen", t}, {"sessions", 2}, {"totalSeconds", 1600},
                                   {"online", true}}));
  EXPECT_EQ(toJson((*h)[1]), (Json{{"name", "Sam"}, {"playerId", "S-1"}, {"firstSeen", t - 5000},
                                   {"lastSeen", t - 2900}, {"sessions", 2}, {"totalSeconds", 1100},
                                   {"online", false}}));

  clock_.advance(std::chrono::seconds(60));
  // No row has changed since the last read. The open session grows from 600 to 660 seconds because
  // its length is computed from the clock on reading.
  EXPECT_EQ(db().PlayerHistory(1)->front().TotalSeconds, 1660);

  // Removes the open session as well as the closed ones, for this server only.
  ASSERT_TRUE(db().DeletePlayerHistory(1));
  EXPECT_TRUE(db().PlayerHistory(1)->empty());
  EXPECT_EQ(db().PlayerHistory(2)->size(), 1u);
}

}  // namespace
}  // namespace mavol::database::testing
