#pragma once
// The performance view (performance.cpp): a server's metrics rows and events over a range, the
// thinning of the week view, and the janitor that compacts old rows.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace mavol::app
