#include "app/folder_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/core.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::app {
namespace {

// The per-server setting that holds the identity of a folder imported in place.
constexpr std::string_view kFolderKey = "folder_identity";

// The folder at path itself: a link there is not followed.
Result<files::Fd> openAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail(Error(files::errnoText("open", path, errno), errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  return Result<files::Fd>(std::in_place, fd);
}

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
bool FolderIdentities::inPlace(const database::Server& server) const {
  return !paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), paths::clean(server.Directory));
}

Result<files::Fd> FolderIdentities::openChecked(const database::Server& server) {
  const std::string dir = paths::clean(server.Directory);
  auto fd = openAt(dir);
  if (!fd) return fail(notThere(server.Directory));
  auto id = files::folderIdentity(fd->get(), dir);
  if (!id) return fail(id.error());
  const std::string key = database::serverKey(server.ID, kFolderKey);
  const auto stored = files::parseIdentity(core_.db->GetSettingDefault(key, ""));
  if (!stored) {
    // Stored before identities were: known from its first work on. An empty folder may be a
    // disk's bare mount point, so it is neither taken for the server's nor worked in.
    if (!files::holdsEntries(fd->get())) return fail(notThere(server.Directory));
    (void)core_.db->SetSetting(key, files::identityText(*id));
    return fd;
  }
  if (!same(*id, *stored)) return fail(notThere(server.Directory));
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
  auto now = openAt(*abs);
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

Status FolderIdentities::record(int64_t serverId, const std::string& folder) {
  auto fd = files::openFolder(folder);
  if (!fd) return fail(fd.error());
  auto id = files::folderIdentity(fd->get(), folder);
  if (!id) return fail(id.error());
  return core_.db->SetSetting(database::serverKey(serverId, kFolderKey), files::identityText(*id));
}

}  // namespace mavol::app
