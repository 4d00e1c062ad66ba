// Deleting a server's folder, a backup or a snapshot with its record, and finishing at start-up
// the deletes a cut left.

#include "app/deletes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::app {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The folder a record names, opened, when it is one where Mavol sets its own things aside: the
// servers folder, the backups folder, or one server's folder of the snapshots folder (reached
// from the snapshots folder through no link).
Result<files::Fd> openOwnFolder(const config::Config& cfg, const files::SetAside& d) {
  const std::string dir = paths::clean(d.dir);
  if (d.kind == kDeleteServer && dir == paths::clean(cfg.ServersDir)) return files::openFolder(dir);
  if (d.kind == kDeleteBackup && dir == paths::clean(cfg.BackupsDir)) return files::openFolder(dir);
  if (d.kind == kDeleteSnapshot && paths::dirName(dir) == paths::clean(cfg.SnapshotsDir) &&
      allDigits(paths::baseName(dir))) {
    auto root = files::openFolder(cfg.SnapshotsDir);
    if (!root) return fail(root.error());
    return files::openFolderNoFollow(root->get(), paths::baseName(dir), false);
  }
  return fail("not a folder of Mavol's own: " + quote(d.dir));
}

// The store record of the delete, dropped when the commit had not happened yet and the thing is
// not back under its name; false when it could not be dropped.
bool forget(Core& core, const files::SetAside& d, const std::function<bool(const database::Server&)>& dropServer) {
  const std::string original = paths::join(paths::clean(d.dir), d.name);
  if (d.kind == kDeleteServer) {
    auto server = core.db->GetServer(d.id);
    if (!server) return database::isNotFound(server.error());
    if (paths::clean(server->Directory) != original || files::exists(original)) return true;
    if (!dropServer(*server)) return false;
    (void)core.db->Log("info", "Server deleted: " + server->Name, 0);
    return true;
  }
  if (d.kind == kDeleteBackup) {
    auto rec = core.db->GetBackup(d.id);
    if (!rec) return database::isNotFound(rec.error());
    if (rec->Filename != d.name || files::exists(original)) return true;
    return bool(core.db->DeleteBackup(d.id));
  }
  auto rec = core.db->GetSnapshot(d.id);
  if (!rec) return database::isNotFound(rec.error());
  if (paths::clean(rec->Path) != original || files::exists(original)) return true;
  return bool(core.db->DeleteSnapshot(d.id));
}

}  // namespace

files::SetAsides deleteRecords(const config::Config& cfg) {
  return files::SetAsides(paths::join(cfg.DataDir, "deleting"));
}

Status deleteWithRecord(Core& core, std::string_view kind, int64_t id, const std::string& dir,
                        const std::string& name, const std::function<Status()>& commit) {
  auto fd = files::openFolder(dir);
  if (!fd) return fail(fd.error());
  files::SetAside what;
  what.kind = std::string(kind);
  what.id = id;
  what.dir = paths::clean(dir);
  what.name = name;
  return deleteRecords(core.cfg).remove(fd->get(), std::move(what), commit);
}

bool setAsideIs(int dirFd, int64_t id, const struct stat& want) {
  auto copy = ::dup(dirFd);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    if (files::setAsideRecord(e->d_name) == id && ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void finishCutDeletes(Core& core, const std::function<bool(const database::Server&)>& dropServer) {
  const auto records = deleteRecords(core.cfg);
  records.clearCutWrites();
  for (const auto& d : records.pending()) {
    // The other kinds (a moved import's source, what a restore or a put-back left) are finished
    // where their work is, and kept here.
    if (d.kind != kDeleteServer && d.kind != kDeleteBackup && d.kind != kDeleteSnapshot) continue;
    auto folder = files::setAsideFolder(d, openOwnFolder(core.cfg, d));
    if (folder.state == files::SetAsideFolder::Away) (void)core.db->Log("warn", files::setAsideWaitsText(d), 0);
    if (folder.state == files::SetAsideFolder::Gone) (void)records.drop(d);
    if (folder.state != files::SetAsideFolder::There) continue;
    const files::Fd& dir = folder.fd;
    struct stat st;
    if (::fstatat(dir.get(), d.aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Never set aside, put back, or removed already.
      if (errno == ENOENT) (void)records.drop(d);
      continue;
    }
    const std::string aside = paths::join(paths::clean(d.dir), d.aside);
    if (auto servers = core.db->ListServers()) {
      std::string user;
      for (const auto& s : *servers) {
        if (trimAscii(s.Directory).empty()) continue;
        const auto how = files::folderOverlap(aside, s.Directory);
        if (paths::clean(s.Directory) == aside || how == files::FolderOverlap::Same ||
            how == files::FolderOverlap::Holds) {
          user = s.Name;
          break;
        }
      }
      if (!user.empty()) {
        (void)core.db->Log("warn",
                           fmt::format("Mavol left {} as it is: it holds the folder of your Mavol server \"{}\"",
                                       aside, user),
                           0);
        (void)records.drop(d);
        continue;
      }
    } else {
      continue;  // unknown which folders are servers': the next start tries again
    }
    if (!forget(core, d, dropServer)) continue;
    if (files::removeTreeAt(dir.get(), d.aside, aside)) (void)records.drop(d);
  }
}

}  // namespace mavol::app
