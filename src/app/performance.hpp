#pragma once
// The performance view (performance.cpp): a server's metrics rows and events over a range, the
// thinning of the week view, and the janitor that compacts old rows.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "database/records.hpp"

namespace mavol::app {

struct PerfView {
  std::string Range;
  int64_t From = 0, To = 0;  // Unix seconds
  int64_t Step = 15;         // seconds between points
  std::vector<database::Metric> Points;
  std::vector<database::ServerEvent> Events;
  bool Running = false;
};
Json toJson(const PerfView& v);  // empty lists as []

// Points in time order to one per bucket: stamped with the bucket's start, the means of CPU and
// memory, the highest known player count (null when none is known), `Res` 1.
std::vector<database::Metric> thinMetrics(const std::vector<database::Metric>& points, int64_t bucket);

class Performance {
 public:
  explicit Performance(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  // Start-up: the metrics janitor as a background task on the core's clock and sleeper.
  void startJanitor();
  Result<PerfView> GetPerformance(int64_t serverId, const std::string& range);

 private:
  // Compacts the metrics at once, then every hour until stop, on the clock and sleeper given
  // (the core's at start-up).
  void metricsJanitor(Clock& clock, Sleeper& sleeper, std::stop_token stop);
  Core& core_;
};

}  // namespace mavol::app
