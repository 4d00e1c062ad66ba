#pragma once
// The loop of scheduled tasks: every 60 seconds it reads every stored task and hands each due one
// to the run callback on a thread of its own. What a task does is the callback's business; all
// timing state lives in the tasks' stored last run.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/time.hpp"
#include "database/db.hpp"
#include "database/records.hpp"
#include "process/task_group.hpp"

namespace mavol::scheduler {

using RunFunc = std::function<void(database::ScheduledTask)>;

inline constexpr std::chrono::seconds kPeriod{60};
// A daily task is not run again within this much of its last run, so a late tick can't repeat it.
inline constexpr int64_t kDailyMarginSeconds = 120;

class Scheduler {
 public:
  // Runs that are still going when the scheduler is destroyed are waited for then.
  ~Scheduler();

  // Asked at each tick for each enabled task, before it is looked at; a task it refuses is left
  // alone (another copy of the program runs it). Set before Start.
  void SetGate(std::function<bool(const database::ScheduledTask&)> gate) { gate_ = std::move(gate); }
  // Starts the loop on its own thread.
  void Start();
  // Ends the loop at its next wait; a second call does nothing. Waits for nothing.
  void Stop();

  // One pass over every stored task at `now` (Unix seconds). A due task runs when this pass moves
  // its last run on, so of two passes over the same store that find it due, one runs it.
  void tick(int64_t now);

 private:
  friend std::unique_ptr<Scheduler> New(std::shared_ptr<database::DB>, RunFunc, Clock&, Sleeper&);
  Scheduler(std::shared_ptr<database::DB> db, RunFunc run, Clock& clock, Sleeper& sleeper);
  void loop(std::stop_token stop);

  std::shared_ptr<database::DB> db_;
  RunFunc run_;
  std::function<bool(const database::ScheduledTask&)> gate_;
  Clock& clock_;
  Sleeper& sleeper_;
  std::stop_source stop_;
  process::TaskGroup runs_;  // before loop_: the loop is joined first, then the runs
  std::jthread loop_;
};

std::unique_ptr<Scheduler> New(std::shared_ptr<database::DB> db, RunFunc run,
                               Clock& clock = systemClock(), Sleeper& sleeper = realSleeper());

// Whether a task with this schedule, last run at lastRun, is due at now (Unix seconds). "every:N"
// runs every N minutes; "daily:H:M" once in the local minute H:M, at most once per local day.
bool due(std::string_view schedule, int64_t now, int64_t lastRun);

}  // namespace mavol::scheduler
