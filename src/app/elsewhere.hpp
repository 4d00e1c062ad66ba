#pragma once
// The servers another copy of the program runs, as this window shows them: whether a server runs
// elsewhere, and a watch that tells the page when one starts or stops there, with the events it
// hears of this copy's servers.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class OtherCopies {
 public:
  explicit OtherCopies(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  // Whether another copy of the program runs the server (false when nobody is signed in).
  bool ServerRunsElsewhere(int64_t id);
  // One look at what the other copies run: a server that began running elsewhere, changed its
  // status or player count there, or ended there is told to the page ("server:status" with
  // "elsewhere", "server:players").
  void follow();
  // Start-up: follow() every kFollowPeriod until the program ends, on `sleeper`.
  void startFollowing();
  static constexpr std::chrono::seconds kFollowPeriod{2};
  // The waits of the watch; tests replace it before start-up.
  Sleeper* sleeper = &realSleeper();

 private:
  struct Seen {
    std::string status;
    int64_t players = 0;
  };
  Core& core_;
  std::mutex mu_;  // guards seen_ and one follow() at a time
  std::map<int64_t, Seen> seen_;  // the servers running elsewhere at the last look
};

}  // namespace mavol::app
