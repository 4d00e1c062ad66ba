// Snapshots: plain copies of a server's folder under snapshots/<server id>, the newest 12 kept,
// and the rollback to one.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/snapshot.hpp"
#include "app/deletes.hpp"
#include "archive/restore.hpp"
#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "process/manager.hpp"

namespace mavol::app {

using database::Snapshot;

namespace {

constexpr size_t kSnapshotsKept = 12;

std::string ownerFolder(const config::Config& cfg, int64_t serverId) {
  return paths::join(cfg.SnapshotsDir, std::to_string(serverId));
}

// Removes a snapshot folder, only when it lies strictly inside its server's snapshots folder,
// and beneath that folder so that no link on the way leads elsewhere.
Status removeSnapshotFolder(const config::Config& cfg, int64_t serverId, const std::string& path) {
  const std::string owner = paths::clean(ownerFolder(cfg, serverId));
  const std::string dir = paths::clean(path);
  if (!paths::isStrictlyInside(owner, dir))
    return fail("snapshot folder " + quote(path) + " is not inside " + quote(owner));
  auto root = files::openFolder(owner);
  if (!root) return fail(root.error());
  return files::removeBeneath(root->get(), std::string_view(dir).substr(owner.size() + 1));
}

}  // namespace

Result<std::vector<Snapshot>> Snapshots::GetSnapshots(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return core_.db->ListSnapshots(serverId);
}

Result<Snapshot> Snapshots::CreateSnapshot(int64_t serverId, const std::string& label) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return createSnapshot(serverId, label);
}

Result<Snapshot> Snapshots::createSnapshot(int64_t serverId, const std::string& label) {
  // Held until the new record is stored, as for a backup.
  auto claimed = core_.claimServer(serverId, ServerClaims::Kind::Snapshot);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal());
  const auto* server = &claimed->server;
  if (trimAscii(server->Directory).empty()) return fail("server has no directory");

  // As for a backup: checked on the folder itself, copied through that descriptor, and asked
  // again once the copy is made.
  auto checked = core_.folders.open(*server, false);
  if (!checked) return fail(checked.error());

  auto held = snapshotLocks.lock(serverId);
  const std::string owner = ownerFolder(core_.cfg, serverId);
  if (auto m = files::makeDirs(owner, 0755); !m) return fail(m.error());
  auto ownerFd = files::openFolder(owner);
  if (!ownerFd) return fail(ownerFd.error());
  const LocalTime t = localTime(unixSeconds(core_.clock->now()));
  const std::string stem = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day,
                                       t.hour, t.minute, t.second);
  // A second snapshot in the same second gets a number. The copy is made under a temporary name
  // and takes its own only when whole: the first free one then, never replacing one that another
  // copy of the program made meanwhile.
  const auto nameFor = [&](int n) { return n == 1 ? stem : fmt::format("{}-{}", stem, n); };
  std::string name = nameFor(1);
  std::string staging;
  for (int attempt = 0;; ++attempt) {
    staging = files::tempNameFor(name);
    if (::mkdirat(ownerFd->get(), staging.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt == 16) return fail(files::errnoText("mkdir", staging, errno));
  }
  auto copied = archive::copyTree(checked->get(), server->Directory, paths::join(owner, staging), core_.stopToken());
  if (copied)
    if (auto there = core_.folders.stillAt(*server, checked->get()); !there) copied = fail(there.error());
  // The copy is on disk before it takes its name.
  if (copied)
    if (auto st = files::syncFileSystem(ownerFd->get(), owner); !st) copied = fail(st.error());
  if (copied) {
    if (auto taken = files::renameToFirstFree(ownerFd->get(), owner, staging, nameFor)) name = std::move(*taken);
    else copied = fail(taken.error());
  }
  if (!copied) {
    (void)files::removeBeneath(ownerFd->get(), staging);
    return fail(copied.error());
  }
  const std::string folder = paths::join(owner, name);
  auto unsynced = files::syncFolder(ownerFd->get(), owner);

  Snapshot s;
  s.ServerID = serverId;
  s.Label = label.empty() ? "Snapshot" : label;
  s.Path = folder;
  s.SizeBytes = archive::dirSize(folder);
  auto rec = core_.db->CreateSnapshot(s);
  if (!rec) return fail(rec.error());
  pruneSnapshots(serverId);
  (void)core_.db->Log("info", "Snapshot taken: " + server->Name + " — " + s.Label, serverId);
  if (!unsynced) (void)core_.db->Log("warn", unsyncedText("Snapshot " + name, unsynced.error()), serverId);
  if (!copied->empty())
    (void)core_.db->Log("warn",
                  "Snapshot skipped links that lead outside the server folder: " +
                      archive::listSkipped(*copied),
                  serverId);
  return rec;
}

void Snapshots::pruneSnapshots(int64_t serverId) {
  auto list = core_.db->ListSnapshots(serverId);  // newest first, by (created_at, id)
  if (!list) return;
  for (size_t i = kSnapshotsKept; i < list->size(); ++i) (void)deleteSnapshot((*list)[i]);
}

// The folder is taken out of reach in one step before the record goes, and removed only once the
// record's deletion is on the disk: after a cut the snapshot is either whole and listed, or not
// listed and on its way out (finished at the next start), never half of it offered for a rollback.
Status Snapshots::deleteSnapshot(const Snapshot& rec) {
  const std::string owner = paths::clean(ownerFolder(core_.cfg, rec.ServerID));
  const std::string dir = paths::clean(rec.Path);
  const std::string rel = paths::isStrictlyInside(owner, dir) ? dir.substr(owner.size() + 1) : "";
  if (rel.empty() || rel.find('/') != std::string::npos || !files::isDir(owner)) {
    // Not a folder of the kind this program makes (or its owner folder is gone): nothing to set
    // aside, so the record goes first and no rollback is offered what the removal leaves.
    if (auto d = core_.db->DeleteSnapshot(rec.ID); !d) return d;
    (void)removeSnapshotFolder(core_.cfg, rec.ServerID, rec.Path);
    return ok();
  }
  return deleteWithRecord(core_, kDeleteSnapshot, rec.ID, owner, rel,
                          [&] { return core_.db->DeleteSnapshot(rec.ID); });
}

Status Snapshots::RestoreSnapshot(int64_t snapshotId) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto rec = core_.db->GetSnapshot(snapshotId);
  if (!rec) return fail(rec.error());
  // As for a backup: no start of this server or of an overlapping one, and the snapshot stays,
  // until the files are in place.
  auto claimed = core_.claimServer(rec->ServerID, ServerClaims::Kind::Restore);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal("stop the server before rolling back"));
  if (core_.pm->IsRunning(rec->ServerID)) return fail("stop the server before rolling back");
  const auto* server = &claimed->server;
  if (trimAscii(server->Directory).empty()) return fail("server has no directory");
  if (auto why = runningOverlap(core_, *server, "rolling back"); !why.empty()) return fail(why);
  auto reading = core_.archives.take("snapshot", snapshotId, ArchiveUses::Use::Restore, rec->ServerID);
  if (!reading) return fail(reading.refusal());
  rec = core_.db->GetSnapshot(snapshotId);
  if (!rec) return fail(rec.error());
  auto into = core_.folders.forRestore(*server);
  if (!into) return fail(into.error());
  auto rolled = archive::restoreTree(rec->Path, into->into, core_.moves);
  if (!rolled) return fail(rolled.error());
  // Written before the staging goes, which the program's end waits for.
  (void)core_.db->Log("info", "Rolled back to snapshot: " + rec->Label, rec->ServerID);
  if (rolled->unsynced)
    (void)core_.db->Log("warn", unsyncedText("Rollback to " + rec->Label, *rolled->unsynced), rec->ServerID);
  return ok();
}

Status Snapshots::DeleteSnapshot(int64_t snapshotId) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto rec = core_.db->GetSnapshot(snapshotId);
  if (!rec) return fail(rec.error());
  auto deleting = core_.archives.take("snapshot", snapshotId, ArchiveUses::Use::Delete);
  if (!deleting) return fail(deleting.refusal());
  return deleteSnapshot(*rec);
}

void Snapshots::removeUnfinishedSnapshots() {
  auto root = files::openFolder(core_.cfg.SnapshotsDir);
  if (!root) return;
  auto owners = files::folderNames(::dup(root->get()), core_.cfg.SnapshotsDir);
  if (!owners) return;
  for (const auto& owner : *owners) {
    auto dir = files::openFolderNoFollow(root->get(), owner, false);
    if (!dir) continue;
    auto names = files::folderNames(::dup(dir->get()), owner);
    if (!names) continue;
    for (const auto& n : *names)
      if (files::isTempName(n)) (void)files::removeBeneath(dir->get(), n);
  }
}

void Snapshots::registerOps(Registry& reg) {
  reg.add("GetSnapshots", [this](int64_t serverId) { return GetSnapshots(serverId); });
  reg.add("CreateSnapshot", [this](int64_t serverId, const std::string& label) {
    return CreateSnapshot(serverId, label);
  });
  reg.add("RestoreSnapshot", [this](int64_t id) { return RestoreSnapshot(id); });
  reg.add("DeleteSnapshot", [this](int64_t id) { return DeleteSnapshot(id); });
}

}  // namespace mavol::app
