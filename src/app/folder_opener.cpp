#include "app/folder_opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/core.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::app {

Result<files::Fd> FolderOpener::openAt(const std::string& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return fail(Error(files::errnoText("open", path, errno), errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  return Result<files::Fd>(std::in_place, fd);
}

Error FolderOpener::notThere(std::string_view folder) {
  return Error(fmt::format(
      "this server's folder \"{}\" is not there now: mount the disk, or put the folder back, then try again", folder));
}

Error FolderOpener::anotherThere(std::string_view folder) {
  return Error(notThere(folder).message + ", or take the folder that is there now");
}

// Only a folder imported in place has an identity to keep: one of the servers folder is Mavol's
// own and made again where it is missing, as before.
bool FolderOpener::inPlace(const database::Server& server) const {
  return !paths::isStrictlyInside(paths::clean(core_.cfg.ServersDir), paths::clean(server.Directory));
}

Result<files::Fd> FolderOpener::open(const database::Server& server, bool make) {
  if (trimAscii(server.Directory).empty()) return fail("server has no directory");
  auto fd = [&]() -> Result<files::Fd> {
    if (inPlace(server)) return core_.inPlace.openChecked(server);
    auto abs = paths::absolute(server.Directory);
    if (!abs) return fail(abs.error());
    if (make)
      if (auto m = files::makeDirs(*abs, 0755); !m) return fail(m.error());
    return openAt(*abs);
  }();
  if (fd && afterOpen) afterOpen(server);
  return fd;
}

// The path opened again and compared, inode and device, with the descriptor: both are open, so
// nothing but the very folder matches.
Status FolderOpener::stillAt(const database::Server& server, int fd) {
  auto abs = paths::absolute(server.Directory);
  if (!abs) return fail(abs.error());
  auto now = openAt(*abs, inPlace(server));
  struct stat a{}, b{};
  if (!now || ::fstat(now->get(), &a) != 0 || ::fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return fail(notThere(server.Directory));
  return ok();
}

Result<FolderOpener::Restoring> FolderOpener::forRestore(const database::Server& server) {
  auto abs = paths::absolute(server.Directory);
  if (!abs) return fail(abs.error());
  auto fd = open(server, true);
  if (!fd) return fail(fd.error());
  const int at = fd->get();
  return Restoring{std::move(*fd), archive::Into{at, *abs, [this, server, at] { return stillAt(server, at); }}};
}

}  // namespace mavol::app
