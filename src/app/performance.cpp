// The performance view: GetPerformance over the ranges "1h", "24h" and "7d", and the janitor
// that compacts the metrics every hour.

#include "app/performance.hpp"

#include <chrono>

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

Result<PerfView> Performance::GetPerformance(int64_t serverId, const std::string& range) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  const PerfRange* r = nullptr;
  for (const auto& c : kRanges)
    if (c.name == range) r = &c;
  if (!r) return fail("unknown range " + quote(range));
  // A server that does not exist (a negative id, say) has no view rather than an empty one.
  if (auto server = core_.db->GetServer(serverId); !server) return fail(server.error());
  PerfView v;
  v.Range = range;
  v.To = unixSeconds(core_.clock->now());
  v.From = v.To - r->seconds;
  auto series = core_.db->Metrics(serverId, v.From);
  if (!series) return fail(series.error());
  v.Points = std::move(series->Metrics);
  v.Events = std::move(series->Events);
  v.Running = core_.pm->IsRunning(serverId);
  v.Step = kRawStep;
  if (range == "7d") {
    v.Points = thinMetrics(v.Points, kWeekBucket);
    v.Step = kWeekBucket;
  }
  return v;
}

void Performance::metricsJanitor(Clock& clock, Sleeper& sleeper, std::stop_token stop) {
  // Failures are left to the next round: a busy or closing store loses nothing by waiting.
  do {
    (void)core_.db->CompactMetrics(unixSeconds(clock.now()));
  } while (sleeper.sleepFor(kJanitorPeriod, stop));
}

void Performance::registerOps(Registry& reg) {
  reg.add("GetPerformance",
          [this](int64_t id, const std::string& range) { return GetPerformance(id, range); });
}

void Performance::startJanitor() {
  core_.spawnTask([this, &c = *core_.clock, &s = *core_.sleeper](std::stop_token stop) {
    metricsJanitor(c, s, stop);
  });
}

}  // namespace mavol::app
