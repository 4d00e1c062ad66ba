// Scheduled tasks: the four operations that list, create, edit and delete them, and what each
// type does when the scheduler finds it due.

#include "app/backup.hpp"
#include "app/chain.hpp"
#include "app/rcon.hpp"
#include "app/schedule.hpp"
#include "app/servers.hpp"
#include "app/snapshot.hpp"
#include "process/manager.hpp"
#include "scheduler/scheduler.hpp"

namespace mavol::app {

using database::ScheduledTask;

Result<std::vector<ScheduledTask>> Schedule::GetScheduledTasks(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return core_.db->ListTasks(serverId);
}

Result<ScheduledTask> Schedule::CreateScheduledTask(const ScheduledTask& task) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  if (task.Type == "announced_restart") {
    if (auto spec = parseChain(task.Payload); !spec) return fail(spec.error());
  }
  return core_.db->CreateTask(task);
}

Status Schedule::UpdateScheduledTask(const ScheduledTask& task) {
  if (auto g = core_.requireLogin(); !g) return g;
  return core_.db->UpdateTask(task);
}

Status Schedule::DeleteScheduledTask(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return g;
  return core_.db->DeleteTask(id);
}

void Schedule::runScheduledTask(ScheduledTask task) {
  const int64_t id = task.ServerID;
  if (task.Type == "backup") {
    (void)core_.db->Log("info", "Scheduled backup", id);
    if (auto b = backups_.createBackup(id); !b)
      (void)core_.db->Log("error", "Scheduled backup failed: " + b.error().message, id);
  } else if (task.Type == "command") {
    if (!task.Payload.empty()) (void)commands_.sendServerCommand(id, task.Payload);
  } else if (task.Type == "restart") {
    (void)core_.db->Log("info", "Scheduled restart", id);
    (void)servers_.restartServer(id);
  } else if (task.Type == "snapshot") {
    (void)core_.db->Log("info", "Scheduled snapshot", id);
    if (auto s = snapshots_.createSnapshot(id, "Scheduled snapshot"); !s)
      (void)core_.db->Log("error", "Scheduled snapshot failed: " + s.error().message, id);
  } else if (task.Type == "announced_restart") {
    (void)core_.db->Log("info", "Scheduled chained restart", id);
    announcedRestarts_.runAnnouncedRestart(id, task.Payload);
  }
}

// A server's tasks are carried out where it runs: what the copy running it can do (a restart, a
// command, a backup of the running files) the others could not. The tasks of a server that runs
// nowhere are the duty holder's.
bool Schedule::runsHere(int64_t serverId) {
  if (core_.pm->IsRunning(serverId)) return true;
  // Where it runs unknown (a hung copy holds claims.lock), nobody here runs its task.
  return core_.holdOrTakeDuties() && !core_.claims.runsElsewhere(serverId).value_or(true);
}

void Schedule::startScheduler() {
  sched = scheduler::New(core_.db, [this](ScheduledTask t) { runScheduledTask(std::move(t)); }, *core_.clock,
                         *core_.sleeper);
  sched->SetGate([this](const ScheduledTask& t) { return runsHere(t.ServerID); });
  sched->Start();
}

void Schedule::registerOps(Registry& reg) {
  reg.add("GetScheduledTasks", [this](int64_t serverId) { return GetScheduledTasks(serverId); });
  reg.add("CreateScheduledTask",
          [this](const ScheduledTask& task) { return CreateScheduledTask(task); });
  reg.add("UpdateScheduledTask",
          [this](const ScheduledTask& task) { return UpdateScheduledTask(task); });
  reg.add("DeleteScheduledTask", [this](int64_t id) { return DeleteScheduledTask(id); });
}

Schedule::Schedule(Core& core, AnnouncedRestarts& announcedRestarts, Backups& backups, Commands& commands,
                   Servers& servers, Snapshots& snapshots)
    : core_(core),
      announcedRestarts_(announcedRestarts),
      backups_(backups),
      commands_(commands),
      servers_(servers),
      snapshots_(snapshots) {}

Schedule::~Schedule() = default;

void Schedule::close() { sched.reset(); }

void Schedule::stop() {
  if (sched) sched->Stop();
}

}  // namespace mavol::app
