// The performance view: GetPerformance over the ranges "1h", "24h" and "7d", and the janitor
// that compacts the metrics every hour.

#include "app/performance.hpp"

#include <chrono>

#include "app/app.hpp"
#include "common/text.hpp"
#include "process/manager.hpp"

namespace mavol::app {

namespace {

using namespace std::chrono_literals;

struct PerfRange {
  std::string_view name;
  int64_t seconds;
};
constexpr PerfRange kRanges[] = {{"1h", 3600}, {"24h", 24 * 3600}, {"7d", 7 * 24 * 3600}};
constexpr int64_t kRawStep = 15;
constexpr int64_t kWeekBucket = 300;
constexpr auto kJanitorPeriod = 1h;

}  // namespace

Json toJson(const PerfView& v) {
  return Json{{"range", v.Range},   {"from", v.From},
              {"to", v.To},         {"step", v.Step},
              {"points", database::toJson(v.Points)},
              {"events", database::toJson(v.Events)},
              {"running", v.Running}};
}

std::vector<database::Metric> thinMetrics(const std::vector<database::Metric>& points, int64_t bucket) {
  std::vector<database::Metric> out;
  size_t n = 0;  // points in the group being summed
  auto close = [&] {
    if (n == 0) return;
    out.back().CPU /= static_cast<double>(n);
    out.back().MemMB /= static_cast<double>(n);
  };
  for (const auto& p : points) {
    const int64_t start = p.TS - ((p.TS % bucket) + bucket) % bucket;
    if (out.empty() || out.back().TS != start) {
      close();
      out.push_back(database::Metric{start, 0, 0, std::nullopt, 1});
      n = 0;
    }
    auto& g = out.back();
    g.CPU += p.CPU;
    g.MemMB += p.MemMB;
    if (p.Players && (!g.Players || *p.Players > *g.Players)) g.Players = p.Players;
    ++n;
  }
  close();
  return out;
}

Result<PerfView> App::GetPerformance(int64_t serverId, const std::string& range) {
  if (auto g = requireLogin(); !g) return fail(g.error());
  const PerfRange* r = nullptr;
  for (const auto& c : kRanges)
    if (c.name == range) r = &c;
  if (!r) return fail("unknown range " + quote(range));
  // A server that does not exist (a negative id, say) has no view rather than an empty one.
  if (auto server = db->GetServer(serverId); !server) return fail(server.error());
  PerfView v;
  v.Range = range;
  v.To = unixSeconds(clock->now());
  v.From = v.To - r->seconds;
  auto series = db->Metrics(serverId, v.From);
  if (!series) return fail(series.error());
  v.Points = std::move(series->Metrics);
  v.Events = std::move(series->Events);
  v.Running = pm->IsRunning(serverId);
  v.Step = kRawStep;
  if (range == "7d") {
    v.Points = thinMetrics(v.Points, kWeekBucket);
    v.Step = kWeekBucket;
  }
  return v;
}

void App::metricsJanitor(Clock& clock, Sleeper& sleeper, std::stop_token stop) {
  // Failures are left to the next round: a busy or closing store loses nothing by waiting.
  do {
    (void)db->CompactMetrics(unixSeconds(clock.now()));
  } while (sleeper.sleepFor(kJanitorPeriod, stop));
}

void registerPerformance(App& app, Registry& reg) {
  reg.add("GetPerformance",
          [&app](int64_t id, const std::string& range) { return app.GetPerformance(id, range); });
}

}  // namespace mavol::app
