#pragma once
// Self-update: the pending release and the install in progress. The checks, the watcher, the
// install task and the bound operations are App's, in selfupdate.cpp; this is the state they share.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "updater/manifest.hpp"

namespace mavol::app {

// The result of a check, and the payload of "appupdate:available".
struct UpdateInfo {
  bool Available = false;
  std::string CurrentVersion, Version, Notes, Published;
  bool Checked = false;
};
Json toJson(const UpdateInfo& u);

struct SelfUpdatePrefs {
  std::string SnoozeUntil, ScheduledAt;
  bool Force = false, WhenEmpty = false;
};
Json toJson(const SelfUpdatePrefs& p);

// A running server that has players, or may have: Players -1 while the count is unknown.
struct OccupiedServer {
  int64_t ID = 0;
  std::string Name;
  int64_t Players = 0;
};
Json toJson(const OccupiedServer& s);
// "Alpha (3 online), Beta (players unknown)".
std::string describeOccupied(const std::vector<OccupiedServer>& servers);

class SelfUpdate {
 public:
  // Reads the running program's path once.
  SelfUpdate();

  std::optional<updater::Manifest> pending();
  void setPending(updater::Manifest m);
  // Claims the install: the pending manifest, or why there is none to install.
  Result<updater::Manifest> beginInstall();
  void endInstall();

  // The key releases must be signed with (64 hex digits); tests put their own here.
  std::string publicKeyHex;
  // The program file an install replaces; tests point it at a copy.
  std::string programPath;

 private:
  std::mutex mu_;  // never held during network or file work
  std::optional<updater::Manifest> pending_;
  bool installing_ = false;
};

}  // namespace mavol::app
