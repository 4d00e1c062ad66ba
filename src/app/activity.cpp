// The activity log as the page reads it.

#include "app/activity.hpp"

namespace mavol::app {

void Activity::registerOps(Registry& reg) {
  reg.add("GetActivity", [this](int64_t limit) -> Result<Json> {
    if (auto g = core_.requireLogin(); !g) return fail(g.error());
    auto logs = core_.db->RecentLogs(limit);
    if (!logs) return fail(logs.error());
    return toJson(*logs);
  });
}

}  // namespace mavol::app
