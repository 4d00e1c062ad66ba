#pragma once
// Scheduled tasks: their records and what each type does when the scheduler runs it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::scheduler {
class Scheduler;
}

namespace mavol::app {

class AnnouncedRestarts;
class Backups;
class Commands;
class Servers;
class Snapshots;

class Schedule {
 public:
  Schedule(Core& core, AnnouncedRestarts& announcedRestarts, Backups& backups, Commands& commands,
           Servers& servers, Snapshots& snapshots);
  ~Schedule();
  void registerOps(Registry& reg);
  // Shutdown: the scheduler's loop ends.
  void stop();
  // The loop ends and the runs under way are waited for.
  void close();
  Result<std::vector<database::ScheduledTask>> GetScheduledTasks(int64_t serverId);
  Result<database::ScheduledTask> CreateScheduledTask(const database::ScheduledTask& task);
  Status UpdateScheduledTask(const database::ScheduledTask& task);
  Status DeleteScheduledTask(int64_t id);
  // The scheduler's run callback: the action of the task's type.
  void runScheduledTask(database::ScheduledTask task);
  // Start-up: makes `sched` and starts its loop.
  void startScheduler();
  // Whether this copy of the program carries out the due tasks of the server.
  bool runsHere(int64_t serverId);

 private:
  // The scheduled-task loop, from start-up; destroyed before the objects its runs use.
  std::unique_ptr<scheduler::Scheduler> sched;
  Core& core_;
  AnnouncedRestarts& announcedRestarts_;
  Backups& backups_;
  Commands& commands_;
  Servers& servers_;
  Snapshots& snapshots_;
};

}  // namespace mavol::app
