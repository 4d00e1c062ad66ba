#pragma once
// The servers another copy of the program runs, as this window shows them: whether a server runs
// elsewhere, and a watch that tells the page when one starts or stops there, with the events it
// hears of this copy's servers, and when servers are added, edited or deleted there.

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class OtherCopies {
 public:
  explicit OtherCopies(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  // Whether another copy of the program runs the server (false when nobody is signed in); an
  // error when that can't be told.
  Result<bool> ServerRunsElsewhere(int64_t id);
  // Why this window does no work on the data folder ("" when it does, or nobody is signed in):
  // another copy uses it and the two cannot share it.
  std::string DataFolderRefusal();
  // The copy beside which this window does no work, for the page to offer taking over from it:
  // {"record", "where" ("here", "sandboxed" or "computer"), "host", "pid", "since" (where its
  // record tells)}, with "takenOver": true once the user has taken over from another; a window
  // that /proc shows running is never offered. {"takenOver": true} once no copy is left to take
  // over from; {} otherwise (or before sign-in).
  Json DataFolderCopy();
  // The user knows the copy of that record is gone (an admin's word): its record is removed, and
  // the next start of Mavol works on the data folder; this one, started beside it, still does not
  // (its start-up pass and its claims were given up at its start), and every refusal says so and
  // names the copies still in the way. Refused for a copy /proc shows running on this computer.
  Status TakeOverDataFolder(const std::string& record);
  // One look at what the other copies do, while any other copy lives (and once more after the
  // last has gone): a server that began running elsewhere, changed its status or player count
  // there, or ended there is told to the page ("server:status" with "elsewhere",
  // "server:players"); so are servers deleted, added or edited in another window
  // ("servers:changed" with the ids "deleted", "added" and "changed"). A server whose stored
  // status says it runs while no copy runs it (the copy that ran it was killed) is stored as it
  // is, stopped with 0 players, under a start claim, so that no start anywhere is under way: at
  // once where it ran elsewhere at the last look, otherwise at the second look that finds it so.
  // Nothing is told while where servers run can't be known: a copy doing no work tells the list.
  void follow();
  // Before the page reads the servers: what changed since the last look is told (as follow()
  // tells it), and the list as it is now is what the next look compares from. A change another
  // copy makes after the page's read is so told however soon it comes, before the first look too.
  void lookBeforePageList();
  // Start-up: follow() every kFollowPeriod until the program ends, on `sleeper`.
  void startFollowing();
  static constexpr std::chrono::seconds kFollowPeriod{2};
  // Called at each look that read the servers, with them, for what else the page follows of the
  // other copies.
  std::function<void(const std::vector<database::Server>&)> eachLook;
  // The waits of the watch; tests replace it before start-up.
  Sleeper* sleeper = &realSleeper();

 private:
  struct Seen {
    std::string status;
    int64_t players = 0;
  };
  // Stores a server that runs nowhere as stopped, and tells the page; false when it did not.
  bool setStopped(const database::Server& s);
  // Tells the page the servers added, edited or deleted since the list of the last look, and
  // keeps `servers` as the list to compare the next from. Under mu_.
  void compareList(const std::vector<database::Server>& servers);
  Core& core_;
  std::mutex mu_;  // guards all below and one follow() at a time
  std::map<int64_t, Seen> seen_;  // the servers running elsewhere at the last look
  bool othersBefore_ = false;     // another copy lived at the last look
  std::optional<std::map<int64_t, Json>> listed_;  // the servers as listed at the last look
  std::set<int64_t> leftover_;  // said to run, yet running nowhere, at the last look
  bool takenOver_ = false;      // the user took over from a copy this one started beside
};

}  // namespace mavol::app
