// Scheduled tasks: the four operations that list, create, edit and delete them, and what each
// type does when the scheduler finds it due.

#include "app/app.hpp"
#include "app/chain.hpp"
#include "scheduler/scheduler.hpp"

namespace mavol::app {

using database::ScheduledTask;

Result<std::vector<ScheduledTask>> App::GetScheduledTasks(int64_t serverId) {
  if (auto g = requireLogin(); !g) return fail(g.error());
  return db->ListTasks(serverId);
}

Result<ScheduledTask> App::CreateScheduledTask(const ScheduledTask& task) {
  if (auto g = requireLogin(); !g) return fail(g.error());
  if (task.Type == "announced_restart") {
    if (auto spec = parseChain(task.Payload); !spec) return fail(spec.error());
  }
  return db->CreateTask(task);
}

Status App::UpdateScheduledTask(const ScheduledTask& task) {
  if (auto g = requireLogin(); !g) return g;
  return db->UpdateTask(task);
}

Status App::DeleteScheduledTask(int64_t id) {
  if (auto g = requireLogin(); !g) return g;
  return db->DeleteTask(id);
}

void App::runScheduledTask(ScheduledTask task) {
  const int64_t id = task.ServerID;
  if (task.Type == "backup") {
    (void)db->Log("info", "Scheduled backup", id);
    if (auto b = createBackup(id); !b)
      (void)db->Log("error", "Scheduled backup failed: " + b.error().message, id);
  } else if (task.Type == "command") {
    if (!task.Payload.empty()) (void)sendServerCommand(id, task.Payload);
  } else if (task.Type == "restart") {
    (void)db->Log("info", "Scheduled restart", id);
    (void)restartServer(id);
  } else if (task.Type == "snapshot") {
    (void)db->Log("info", "Scheduled snapshot", id);
    if (auto s = createSnapshot(id, "Scheduled snapshot"); !s)
      (void)db->Log("error", "Scheduled snapshot failed: " + s.error().message, id);
  } else if (task.Type == "announced_restart") {
    (void)db->Log("info", "Scheduled chained restart", id);
    runAnnouncedRestart(id, task.Payload);
  }
}

void App::startScheduler() {
  sched = scheduler::New(db, [this](ScheduledTask t) { runScheduledTask(std::move(t)); }, *clock,
                         *sleeper);
  sched->Start();
}

void registerSchedule(App& app, Registry& reg) {
  reg.add("GetScheduledTasks", [&app](int64_t serverId) { return app.GetScheduledTasks(serverId); });
  reg.add("CreateScheduledTask",
          [&app](const ScheduledTask& task) { return app.CreateScheduledTask(task); });
  reg.add("UpdateScheduledTask",
          [&app](const ScheduledTask& task) { return app.UpdateScheduledTask(task); });
  reg.add("DeleteScheduledTask", [&app](int64_t id) { return app.DeleteScheduledTask(id); });
}

}  // namespace mavol::app
