#include "app/folder_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/core.hpp"
#include "app/importserver.hpp"
#include "app/registry.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "process/manager.hpp"

namespace mavol::app {
namespace {

// The per-server setting that holds the identity of a folder imported in place.
constexpr std::string_view kFolderKey = "folder_identity";

// The folder at path itself, a link there not followed; or, with `follow`, where a link there
// leads, for a folder whose identity then tells whether it is the one.
Result<files::Fd> openAt(const std::string& path, bool follow = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return fail(Error(files::errnoText("open", path, errno), errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  return Result<files::Fd>(std::in_place, fd);
}

}  // namespace

Error FolderIdentities::notThere(std::string_view folder) {
  return Error(fmt::format(
      "this server's folder \"{}\" is not there now: mount the disk, or put the folder back, then try again", folder));
}

Error FolderIdentities::anotherThere(std::string_view folder) {
  return Error(notThere(folder).message + ", or take the folder that is there now");
}

Error FolderIdentities::cantTellApart(const Error& cause) {
  return Error(fmt::format(
      "Can't use this folder where it is: its file system can't tell it apart from another folder put at its path, "
      "and Mavol couldn't write the file \"{}\" that would ({}). Make the folder writable, or copy it into Mavol's "
      "servers folder, then try again",
      files::kFolderMarkerName, cause.message));
}

// An identity that the file system can't keep names no folder: there only a marker tells.
bool FolderIdentities::same(const files::FolderIdentity& now, const files::FolderIdentity& stored) {
  return (now.lasting || !stored.marker.empty()) && files::identifies(stored, now);
}

// The identity to store for the folder open at fd: as it is, or where its file system keeps none
// that lasts, its marker. One already there is kept (a folder's files copied back bring theirs,
// and its backups hold it), unless another server's identity names it: a copy of that server's
// folder, which must not pass for it.
Result<files::FolderIdentity> FolderIdentities::identityToStore(int64_t serverId, int fd, std::string_view folder) {
  auto id = files::folderIdentity(fd, folder);
  if (!id || id->lasting) return id;
  if (!id->marker.empty()) {
    const std::string text = files::identityText(*id);
    auto servers = core_.db->ListServers();
    if (!servers) return fail(servers.error());
    if (std::none_of(servers->begin(), servers->end(), [&](const database::Server& s) {
          return s.ID != serverId && core_.db->GetSettingDefault(database::serverKey(s.ID, kFolderKey), "") == text;
        }))
      return id;
  }
  auto marker = files::writeFolderMarker(fd, folder);
  if (!marker) return fail(cantTellApart(marker.error()));
  id->marker = *marker;
  return id;
}

// Only a folder imported in place has an identity to keep: one of the servers folder is Mavol's
// own and made again where it is missing, as before.
bool FolderIdentities::inPlace(const database::Server& server) const {
  return !paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), paths::clean(server.Directory));
}

Result<files::Fd> FolderIdentities::openChecked(const database::Server& server) {
  const std::string dir = paths::clean(server.Directory);
  // A folder moved away with a link left at its path is still the server's: its identity decides.
  auto fd = openAt(dir, true);
  if (!fd) return fail(notThere(server.Directory));
  const std::string key = database::serverKey(server.ID, kFolderKey);
  const auto stored = files::parseIdentity(core_.db->GetSettingDefault(key, ""));
  if (!stored) {
    // Stored before identities were: known from its first work on. An empty folder may be a
    // disk's bare mount point, so it is neither taken for the server's nor worked in.
    if (!files::holdsEntries(fd->get())) return fail(notThere(server.Directory));
    auto id = identityToStore(server.ID, fd->get(), dir);
    if (!id) return fail(id.error());
    (void)core_.db->SetSetting(key, files::identityText(*id));
    return fd;
  }
  auto id = files::folderIdentity(fd->get(), dir);
  if (!id) return fail(id.error());
  if (!same(*id, *stored)) {
    if (files::holdsEntries(fd->get())) return fail(anotherThere(server.Directory));
    return fail(notThere(server.Directory));
  }
  // One stored before volumes were known, or on the disk's former number, takes the form seen
  // now, which later numbers match too.
  if (!id->volume.empty() && files::identityText(*id) != files::identityText(*stored))
    (void)core_.db->SetSetting(key, files::identityText(*id));
  return fd;
}

Result<files::Fd> FolderIdentities::open(const database::Server& server, bool make) {
  if (trimAscii(server.Directory).empty()) return fail("server has no directory");
  auto fd = [&]() -> Result<files::Fd> {
    if (inPlace(server)) return openChecked(server);
    auto abs = paths::absolute(server.Directory);
    if (!abs) return fail(abs.error());
    if (make)
      if (auto m = files::makeDirs(*abs, 0755); !m) return fail(m.error());
    return openAt(*abs);
  }();
  if (fd && afterOpen) afterOpen(server);
  return fd;
}

Status FolderIdentities::check(const database::Server& server) {
  if (!inPlace(server)) return ok();
  auto fd = openChecked(server);
  if (!fd) return fail(fd.error());
  return ok();
}

// The path opened again and compared, inode and device, with the descriptor: both are open, so
// nothing but the very folder matches.
Status FolderIdentities::stillAt(const database::Server& server, int fd) {
  auto abs = paths::absolute(server.Directory);
  if (!abs) return fail(abs.error());
  auto now = openAt(*abs, inPlace(server));
  struct stat a{}, b{};
  if (!now || ::fstat(now->get(), &a) != 0 || ::fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return fail(notThere(server.Directory));
  return ok();
}

Result<FolderIdentities::Restoring> FolderIdentities::forRestore(const database::Server& server) {
  auto abs = paths::absolute(server.Directory);
  if (!abs) return fail(abs.error());
  auto fd = open(server, true);
  if (!fd) return fail(fd.error());
  const int at = fd->get();
  return Restoring{std::move(*fd), archive::Into{at, *abs, [this, server, at] { return stillAt(server, at); }}};
}

Status FolderIdentities::TakeServerFolder(int64_t id) {
  if (auto g = core_.requireAdmin(); !g) return g;
  auto server = core_.db->GetServer(id);
  if (!server) return fail(server.error());
  const std::string dir = paths::clean(server->Directory);
  if (trimAscii(dir).empty() || paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), dir))
    return fail("this server's folder is Mavol's own: there is no other folder to take");
  // A claim that meets no other work, without the check of the identity it replaces.
  auto claimed = core_.claimServer(*server, ServerClaims::Kind::Restore);
  if (!claimed.granted()) return fail(claimed.refusal("stop the server first"));
  if (core_.pm->IsRunning(id)) return fail("stop the server first");
  auto again = core_.db->GetServer(id);
  if (!again) return fail(again.error());
  if (again->Directory != server->Directory) return fail("this server's folder was changed meanwhile: try again");
  // Opened once, as open does but without the identity check: what is taken is the folder read
  // here, and only while the path still names it.
  auto fd = openAt(dir, true);
  if (!fd) return fail(notThere(server->Directory));
  if (afterOpen) afterOpen(*server);
  if (!files::holdsEntries(fd->get()))
    return fail(fmt::format("the folder \"{}\" is empty, so Mavol does not take it for this server's: mount the "
                            "disk, or put the server's files in it, then try again",
                            server->Directory));
  // What the import in place would refuse is not taken either: the folder of another server, the
  // data folder or one of its own (a bind mount at the path can be any of these), or one holding
  // them.
  if (auto why = notAServerFolder(core_, dir, id); !why.empty()) return fail(why.front());
  auto now = identityToStore(id, fd->get(), dir);
  if (!now) return fail(now.error());
  if (auto there = stillAt(*server, fd->get()); !there) return there;
  if (auto st = core_.db->SetSetting(database::serverKey(id, kFolderKey), files::identityText(*now)); !st) return st;
  (void)core_.db->Log("info", fmt::format("\"{}\" now uses the folder that is there now: {}", server->Name, server->Directory),
                      id);
  return ok();
}

void FolderIdentities::registerOps(Registry& reg) {
  reg.add("TakeServerFolder", [this](int64_t id) { return TakeServerFolder(id); });
}

Status FolderIdentities::record(int64_t serverId, const std::string& folder) {
  auto fd = files::openFolder(folder);
  if (!fd) return fail(fd.error());
  auto id = identityToStore(serverId, fd->get(), folder);
  if (!id) return fail(id.error());
  return core_.db->SetSetting(database::serverKey(serverId, kFolderKey), files::identityText(*id));
}

}  // namespace mavol::app
