#include "app/folder_identity.hpp"

#include <fmt/format.h>

#include "app/core.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"

namespace mavol::app {
namespace {

// The per-server setting that holds the identity of a folder imported in place.
constexpr std::string_view kFolderKey = "folder_identity";

}  // namespace

Error FolderIdentities::notThere(std::string_view folder) {
  return Error(fmt::format(
      "this server's folder \"{}\" is not there now: mount the disk, or put the folder back, then try again", folder));
}

bool FolderIdentities::same(const files::FolderIdentity& now, const files::FolderIdentity& stored) {
  return now == stored;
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
  if (!same(*id, *stored)) return fail(notThere(server.Directory));
  return ok();
}

Status FolderIdentities::record(int64_t serverId, const std::string& folder) {
  auto fd = files::openFolder(folder);
  if (!fd) return fail(fd.error());
  auto id = files::folderIdentity(fd->get(), folder);
  if (!id) return fail(id.error());
  return core_.db->SetSetting(database::serverKey(serverId, kFolderKey), files::identityText(*id));
}

}  // namespace mavol::app
