// Backups: zip archives of a server's folder in the backups folder, listed in the store, restored
// over the stopped server's folder, and handed to the offsite copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/backup.hpp"
#include "app/deletes.hpp"
#include "app/offsite.hpp"
#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "archive/zip.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "process/manager.hpp"

namespace mavol::app {

using database::Backup;

namespace {

// A record's file name names a file in the backups folder and nothing else.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string unsyncedText(std::string_view what, const Error& e) {
  return fmt::format("{} is saved, but may not outlast a power cut: {}", what, e.message);
}

Result<std::string> archivePath(const config::Config& cfg, const Backup& b) {
  if (!isPlainName(b.Filename)) return fail("backup file name " + quote(b.Filename) + " is not a plain file name");
  return paths::join(cfg.BackupsDir, b.Filename);
}

std::string runningOverlap(Core& core, const database::Server& server, std::string_view doing) {
  auto servers = core.db->ListServers();
  if (!servers) return "";
  for (const auto& other : *servers) {
    if (other.ID == server.ID || trimAscii(other.Directory).empty() || !core.pm->IsRunning(other.ID))
      continue;
    const auto overlap = files::folderOverlap(other.Directory, server.Directory);
    if (overlap == files::FolderOverlap::None) continue;
    const std::string_view how = overlap == files::FolderOverlap::Same ? "it runs in this server's folder"
                                                                       : ServerClaims::folderHow(overlap);
    return fmt::format("stop the server \"{}\" before {}: {}", other.Name, doing, how);
  }
  return "";
}

Result<std::vector<Backup>> Backups::GetBackups(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return core_.db->ListBackups(serverId);
}

Result<Backup> Backups::CreateBackup(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return createBackup(serverId);
}

Result<Backup> Backups::createBackup(int64_t serverId) {
  // Held until the new record is stored: a restore, install or deletion of the server (or of
  // one whose folder overlaps it) either ends first or is refused until the archive is whole.
  auto claimed = core_.claimServer(serverId, ServerClaims::Kind::Backup);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal());
  const auto* server = &claimed->server;
  if (trimAscii(server->Directory).empty()) return fail("server has no directory to back up");
  auto folder = paths::absolute(server->Directory);
  if (!folder) return fail(folder.error());
  // Checked on the folder itself, read through that descriptor, and asked again once the archive
  // is written: a folder gone from its path meanwhile (a disk unmounted) gives no backup, neither
  // of itself nor of what is found there instead.
  auto checked = core_.folders.open(*server, false);
  if (!checked) return fail(checked.error());
  auto dir = files::openFolder(core_.cfg.BackupsDir);
  if (!dir) return fail(dir.error());

  auto held = backupLocks.lock(serverId);
  const LocalTime t = localTime(unixSeconds(core_.clock->now()));
  const std::string stem =
      fmt::format("{}-{}-{:04}-{:02}-{:02}_{:02}{:02}{:02}", serverId, slugify(server->Name), t.year,
                  t.month, t.day, t.hour, t.minute, t.second);
  // A backup in the same second as an earlier one gets a number. The archive is written under a
  // temporary name and takes the first free one when whole, never replacing one that another copy
  // of the program made meanwhile.
  const auto nameFor = [&](int n) { return n == 1 ? stem + ".zip" : fmt::format("{}-{}.zip", stem, n); };
  archive::ZipStats zipped;
  struct stat st{};
  std::optional<Error> unsynced;
  // What goes wrong while the archive is written (a full disk) names the file being written.
  auto written = files::writeAtomicToFree(dir->get(), core_.cfg.BackupsDir, nameFor,
                                          [&](int fd, const std::string& temp) -> Status {
    const std::string writing = paths::join(core_.cfg.BackupsDir, temp);
    auto z = archive::zipDir(checked->get(), *folder, fd, writing, 0, core_.stopToken());
    if (!z) return fail(z.error());
    if (auto there = core_.folders.stillAt(*server, checked->get()); !there) return fail(there.error());
    zipped = std::move(*z);
    if (::fstat(fd, &st) != 0) return fail(files::errnoText("stat", writing, errno));
    return ok();
  }, 0644, &unsynced);
  if (!written) return fail(written.error());
  const std::string& name = *written;

  Backup b;
  b.ServerID = serverId;
  b.Filename = name;
  b.SizeBytes = static_cast<int64_t>(st.st_size);
  auto rec = core_.db->CreateBackup(b);
  if (!rec) return fail(rec.error());
  (void)core_.db->Log("info", "Backup created: " + name, serverId);
  // The archive is whole under its name; only its name may not outlast a power cut.
  if (unsynced) (void)core_.db->Log("warn", unsyncedText("Backup " + name, *unsynced), serverId);
  if (!zipped.skippedLinks.empty())
    (void)core_.db->Log("warn",
                  "Backup skipped links that lead outside the server folder: " +
                      archive::listSkipped(zipped.skippedLinks),
                  serverId);
  core_.spawnTask([this, copy = *rec](std::stop_token) { offsite_.uploadOffsite(copy); });
  return rec;
}

Status Backups::RestoreBackup(int64_t backupId) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto rec = core_.db->GetBackup(backupId);
  if (!rec) return fail(rec.error());
  // The claim keeps every start of this server, and of any whose folder overlaps it, away until
  // the files are in place, so the running checks below hold for the whole restore.
  auto claimed = core_.claimServer(rec->ServerID, ServerClaims::Kind::Restore);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal("stop the server before restoring a backup"));
  if (core_.pm->IsRunning(rec->ServerID)) return fail("stop the server before restoring a backup");
  const auto* server = &claimed->server;
  if (trimAscii(server->Directory).empty()) return fail("server has no directory");
  if (auto why = runningOverlap(core_, *server, "restoring a backup"); !why.empty()) return fail(why);
  // The archive stays until the restore ends; read again, since a deletion may have ended first.
  auto reading = core_.archives.take("backup", backupId, ArchiveUses::Use::Restore, rec->ServerID);
  if (!reading) return fail(reading.refusal());
  rec = core_.db->GetBackup(backupId);
  if (!rec) return fail(rec.error());
  auto path = archivePath(core_.cfg, *rec);
  if (!path) return fail(path.error());
  auto into = core_.folders.forRestore(*server);
  if (!into) return fail(into.error());
  auto restored = archive::unzipInto(*path, into->into, core_.moves);
  if (!restored) return fail(restored.error());
  // Written before the staging goes, which the program's end waits for.
  (void)core_.db->Log("info", "Backup restored: " + rec->Filename, rec->ServerID);
  if (restored->unsynced)
    (void)core_.db->Log("warn", unsyncedText("Restore of " + rec->Filename, *restored->unsynced), rec->ServerID);
  return ok();
}

Status Backups::DeleteBackup(int64_t backupId) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto rec = core_.db->GetBackup(backupId);
  if (!rec) return fail(rec.error());
  auto deleting = core_.archives.take("backup", backupId, ArchiveUses::Use::Delete);
  if (!deleting) return fail(deleting.refusal());
  // A name that is no plain file name leaves only the record to delete.
  auto path = archivePath(core_.cfg, *rec);
  if (!path) return core_.db->DeleteBackup(backupId);
  // Out of reach in one step, the record's deletion on the disk, then the removal, so no cut
  // leaves a backup listed without its archive.
  return deleteWithRecord(core_, kDeleteBackup, rec->ID, core_.cfg.BackupsDir, rec->Filename,
                          [&] { return core_.db->DeleteBackup(backupId); });
}

Result<Json> Backups::GetRestoring(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto from = core_.archives.restoring(serverId);
  if (!from) return Json(nullptr);
  return Json{{"kind", from->first}, {"id", from->second}};
}

void Backups::removeUnfinishedBackups() {
  auto dir = files::openFolder(core_.cfg.BackupsDir);
  if (!dir) return;
  auto names = files::folderNames(::dup(dir->get()), core_.cfg.BackupsDir);
  if (!names) return;
  for (const auto& n : *names) {
    struct stat st;
    if (files::isTempName(n) && ::fstatat(dir->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      (void)::unlinkat(dir->get(), n.c_str(), 0);
  }
}

void Backups::registerOps(Registry& reg) {
  reg.add("GetBackups", [this](int64_t serverId) { return GetBackups(serverId); });
  reg.add("CreateBackup", [this](int64_t serverId) { return CreateBackup(serverId); });
  reg.add("RestoreBackup", [this](int64_t id) { return RestoreBackup(id); });
  reg.add("DeleteBackup", [this](int64_t id) { return DeleteBackup(id); });
  reg.add("GetRestoring", [this](int64_t serverId) { return GetRestoring(serverId); });
}

}  // namespace mavol::app
