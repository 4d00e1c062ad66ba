// The activity log as the page reads it.

#include "app/app.hpp"

namespace mavol::app {

void registerActivity(App& app, Registry& reg) {
  reg.add("GetActivity", [&app](int64_t limit) -> Result<Json> {
    if (auto g = app.requireLogin(); !g) return fail(g.error());
    auto logs = app.db->RecentLogs(limit);
    if (!logs) return fail(logs.error());
    return toJson(*logs);
  });
}

}  // namespace mavol::app
