#pragma once
// Announced restarts: broadcast a countdown, wait a bounded time for the server to empty, send a
// last command and restart. The runner takes every outside operation as a function so the whole
// sequence can be driven with substitutes and an instant sleep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/result.hpp"

namespace mavol::app {

inline constexpr std::string_view kChainDefaultMessage = "Server restarting in {m} minute(s)";

struct ChainSpec {
  std::vector<int64_t> Countdown{10, 5, 1};  // minutes left at each warning, descending
  std::string Message{kChainDefaultMessage};  // every "{m}" becomes the minutes left
  bool EmptyOnly = true;
  int64_t WaitMax = 60;  // minutes to wait for an empty server after the countdown
  bool BackupFirst = false;
  std::string Command;  // sent just before the restart when not empty
};

// The task payload over the defaults; "invalid chain settings: …" for anything but one object of
// the right types.
Result<ChainSpec> parseChain(std::string_view payload);

// What the runner acts through, in the order it uses them.
struct ChainOps {
  std::function<bool()> running;
  std::function<int64_t()> players;  // -1 when no count is known
  std::function<void(const std::string&)> warn;
  std::function<void(const std::string&)> command;
  std::function<Status()> backup;
  std::function<Status()> restart;
  std::function<void(std::string_view level, const std::string&)> log;
  // False when the wait was cut short because the application is ending.
  std::function<bool(std::chrono::seconds)> sleep;
};

// Runs one announced restart; returns the outcome ("restarted", "skipped-players", …). A wait cut
// short by the application's end cancels it, as the server's stop does.
std::string runChain(const ChainOps& ops, const ChainSpec& spec);

class Backups;
class Commands;
class Servers;

class AnnouncedRestarts {
 public:
  AnnouncedRestarts(Core& core, Backups& backups, Commands& commands, Servers& servers)
      : core_(core), backups_(backups), commands_(commands), servers_(servers) {}
  // Countdown, wait for an empty server and restart, as the payload's settings say.
  void runAnnouncedRestart(int64_t serverId, const std::string& payload);

 private:
  Core& core_;
  Backups& backups_;
  Commands& commands_;
  Servers& servers_;
};

}  // namespace mavol::app
