#include "app/folder_identity.hpp"

#include <fmt/format.h>

#include "app/core.hpp"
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

Error FolderIdentities::notThere(std::string_view folder) {
  return Error(fmt::format(
      "this server's folder \"{}\" is not there now: mount the disk, or put the folder back, then try again", folder));
}

Error FolderIdentities::anotherThere(std::string_view folder) {
  return Error(notThere(folder).message + ", or take the folder that is there now");
}

bool FolderIdentities::same(const files::FolderIdentity& now, const files::FolderIdentity& stored) {
  return files::identifies(stored, now);
}

// Only a folder imported in place has an identity to keep: one of the servers folder is Mavol's
// own and made again where it is missing, as before.
Status FolderIdentities::check(const database::Server& server) {
  const std::string dir = paths::clean(server.Directory);
  if (paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), dir)) return ok();
  auto fd = files::openFolder(dir);
  if (!fd) return fail(notThere(server.Directory));
  auto id = files::folderIdentity(fd->get(), dir);
  if (!id) return fail(id.error());
  const std::string key = database::serverKey(server.ID, kFolderKey);
  const auto stored = files::parseIdentity(core_.db->GetSettingDefault(key, ""));
  if (!stored) {
    // Stored before identities were: known from its first work on. An empty folder may be a
    // disk's bare mount point, so it is not taken for the server's.
    if (files::holdsEntries(fd->get())) (void)core_.db->SetSetting(key, files::identityText(*id));
    return ok();
  }
  if (!same(*id, *stored)) {
    if (files::holdsEntries(fd->get())) return fail(anotherThere(server.Directory));
    return fail(notThere(server.Directory));
  }
  // One stored before volumes were known, or on the disk's former number, takes the form seen
  // now, which later numbers match too.
  if (!id->volume.empty() && files::identityText(*id) != files::identityText(*stored))
    (void)core_.db->SetSetting(key, files::identityText(*id));
  return ok();
}

Status FolderIdentities::TakeServerFolder(int64_t id) {
  if (auto g = core_.requireAdmin(); !g) return g;
  auto server = core_.db->GetServer(id);
  if (!server) return fail(server.error());
  const std::string dir = paths::clean(server->Directory);
  if (trimAscii(dir).empty() || paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), dir))
    return fail("this server's folder is Mavol's own: there is no other folder to take");
  // A claim that meets no other work, without the check of the identity it replaces.
  auto claimed = core_.cutWork.claimFolder(*server, ServerClaims::Kind::Restore);
  if (!claimed.granted()) return fail(claimed.refusal("stop the server first"));
  if (core_.pm->IsRunning(id)) return fail("stop the server first");
  auto again = core_.db->GetServer(id);
  if (!again) return fail(again.error());
  if (again->Directory != server->Directory) return fail("this server's folder was changed meanwhile: try again");
  auto fd = files::openFolder(dir);
  if (!fd) return fail(notThere(server->Directory));
  if (!files::holdsEntries(fd->get()))
    return fail(fmt::format("the folder \"{}\" is empty, so Mavol does not take it for this server's: mount the "
                            "disk, or put the server's files in it, then try again",
                            server->Directory));
  auto now = files::folderIdentity(fd->get(), dir);
  if (!now) return fail(now.error());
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
  auto id = files::folderIdentity(fd->get(), folder);
  if (!id) return fail(id.error());
  return core_.db->SetSetting(database::serverKey(serverId, kFolderKey), files::identityText(*id));
}

}  // namespace mavol::app
