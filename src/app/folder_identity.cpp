#include "app/folder_identity.hpp"

#include <algorithm>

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

}  // namespace

Error InPlaceIdentity::cantTellApart(const Error& cause) {
  return Error(fmt::format(
      "Can't use this folder where it is: its file system can't tell it apart from another folder put at its path, "
      "and Mavol couldn't write the file \"{}\" that would ({}). Make the folder writable, or copy it into Mavol's "
      "servers folder, then try again",
      files::kFolderMarkerName, cause.message));
}

// An identity that the file system can't keep names no folder: there only a marker tells.
bool InPlaceIdentity::same(const files::FolderIdentity& now, const files::FolderIdentity& stored) {
  return (now.lasting || !stored.marker.empty()) && files::identifies(stored, now);
}

// The identity to store for the folder open at fd: as it is, or where its file system keeps none
// that lasts, its marker. One already there is kept (a folder's files copied back bring theirs,
// and its backups hold it), unless another server's identity names it: a copy of that server's
// folder, which must not pass for it.
Result<files::FolderIdentity> InPlaceIdentity::identityToStore(int64_t serverId, int fd, std::string_view folder) {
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

Result<files::Fd> InPlaceIdentity::openChecked(const database::Server& server) {
  const std::string dir = paths::clean(server.Directory);
  // A folder moved away with a link left at its path is still the server's: its identity decides.
  auto fd = FolderOpener::openAt(dir, true);
  if (!fd) return fail(FolderOpener::notThere(server.Directory));
  const std::string key = database::serverKey(server.ID, kFolderKey);
  const auto stored = files::parseIdentity(core_.db->GetSettingDefault(key, ""));
  if (!stored) {
    // Stored before identities were: known from its first work on. An empty folder may be a
    // disk's bare mount point, so it is neither taken for the server's nor worked in.
    if (!files::holdsEntries(fd->get())) return fail(FolderOpener::notThere(server.Directory));
    auto id = identityToStore(server.ID, fd->get(), dir);
    if (!id) return fail(id.error());
    (void)core_.db->SetSetting(key, files::identityText(*id));
    return fd;
  }
  auto id = files::folderIdentity(fd->get(), dir);
  if (!id) return fail(id.error());
  if (!same(*id, *stored)) {
    if (files::holdsEntries(fd->get())) return fail(FolderOpener::anotherThere(server.Directory));
    return fail(FolderOpener::notThere(server.Directory));
  }
  // One stored before volumes were known, or on the disk's former number, takes the form seen
  // now, which later numbers match too.
  if (!id->volume.empty() && files::identityText(*id) != files::identityText(*stored))
    (void)core_.db->SetSetting(key, files::identityText(*id));
  return fd;
}

Status InPlaceIdentity::check(const database::Server& server) {
  if (!core_.folders.inPlace(server)) return ok();
  auto fd = openChecked(server);
  if (!fd) return fail(fd.error());
  return ok();
}

Status InPlaceIdentity::TakeServerFolder(int64_t id) {
  if (auto g = core_.requireAdmin(); !g) return g;
  auto server = core_.db->GetServer(id);
  if (!server) return fail(server.error());
  const std::string dir = paths::clean(server->Directory);
  if (trimAscii(dir).empty() || paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), dir))
    return fail("this server's folder is Mavol's own: there is no other folder to take");
  // A claim that meets no other work, without the check of the identity it replaces.
  auto claimed = core_.claimFolderUnchecked(*server, ServerClaims::Kind::Restore);
  if (!claimed.granted()) return fail(claimed.refusal("stop the server first"));
  if (core_.pm->IsRunning(id)) return fail("stop the server first");
  auto again = core_.db->GetServer(id);
  if (!again) return fail(again.error());
  if (again->Directory != server->Directory) return fail("this server's folder was changed meanwhile: try again");
  // Opened once, as open does but without the identity check: what is taken is the folder read
  // here, and only while the path still names it.
  auto fd = FolderOpener::openAt(dir, true);
  if (!fd) return fail(FolderOpener::notThere(server->Directory));
  if (core_.folders.afterOpen) core_.folders.afterOpen(*server);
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
  if (auto there = core_.folders.stillAt(*server, fd->get()); !there) return there;
  if (auto st = core_.db->SetSetting(database::serverKey(id, kFolderKey), files::identityText(*now)); !st) return st;
  (void)core_.db->Log("info", fmt::format("\"{}\" now uses the folder that is there now: {}", server->Name, server->Directory),
                      id);
  return ok();
}

void InPlaceIdentity::registerOps(Registry& reg) {
  reg.add("TakeServerFolder", [this](int64_t id) { return TakeServerFolder(id); });
}

Status InPlaceIdentity::record(int64_t serverId, const std::string& folder) {
  auto fd = files::openFolder(folder);
  if (!fd) return fail(fd.error());
  auto id = identityToStore(serverId, fd->get(), folder);
  if (!id) return fail(id.error());
  return core_.db->SetSetting(database::serverKey(serverId, kFolderKey), files::identityText(*id));
}

}  // namespace mavol::app
