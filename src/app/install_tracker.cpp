/*
 * Keeps one progress record per server under a single mutex: begin replaces it, line and done
 * change only an existing one, and get hands out a copy that toJson can read without the lock.
 */
#include "app/install_tracker.hpp"

namespace mavol::app {

Json toJson(const InstallState& s) {
  Json j = {{"running", s.Running}, {"done", s.Done}, {"ok", s.OK}, {"started", s.Started}};
  if (!s.Error.empty()) j["error"] = s.Error;
  j["lines"] = s.Lines ? Json(*s.Lines) : Json(nullptr);
  return j;
}

void InstallTracker::begin(int64_t serverId) {
  InstallState fresh;
  fresh.Running = true;
  fresh.Started = unixSeconds(clock_->now());
  std::lock_guard lock(mu_);
  states_[serverId] = std::move(fresh);
}

void InstallTracker::line(int64_t serverId, const std::string& text) {
  std::lock_guard lock(mu_);
  auto it = states_.find(serverId);
  if (it == states_.end()) return;
  auto& lines = it->second.Lines;
  if (!lines) lines.emplace();
  lines->push_back(text);
  // The 41st line pushes out the first, so the newest 40 stay in order.
  if (lines->size() > kInstallLinesKept) lines->erase(lines->begin(), lines->end() - kInstallLinesKept);
}

void InstallTracker::done(int64_t serverId, bool ok, const std::string& error) {
  std::lock_guard lock(mu_);
  auto it = states_.find(serverId);
  if (it == states_.end()) return;
  // Lines and Started are left alone, so the output stays readable after the end.
  it->second.Running = false;
  it->second.Done = true;
  it->second.OK = ok;
  it->second.Error = error;
}

InstallState InstallTracker::get(int64_t serverId) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(serverId);
  if (it != states_.end()) return it->second;
  InstallState zero;
  // Makes toJson give [] here, while a begun install without output gives null.
  zero.Lines.emplace();
  return zero;
}

}  // namespace mavol::app
