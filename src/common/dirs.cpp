#include "common/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::files {

Result<Fd> openFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(Error(errnoText("open", path, errno),
                      errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  return Result<Fd>(std::in_place, fd);
}

Result<std::vector<std::string>> folderNames(int fd, std::string_view what) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail(errnoText("readdir", what, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(errnoText("readdir", what, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<Fd> openBeneath(int rootFd, std::string_view rel, int flags, unsigned mode) {
  auto fd = paths::openBeneath(rootFd, rel, flags, mode);
  if (!fd) return fail(fd.error());
  return Result<Fd>(std::in_place, *fd);
}

Status removeBeneath(int rootFd, std::string_view rel) {
  // Only a clean name below the root: never the root itself, nothing above it, no NUL.
  if (auto n = paths::refuseNul(rel); !n) return n;
  const std::string c = paths::clean(rel);
  if (c != rel || c == "." || paths::isAbsolute(c) || c == ".." || c.starts_with("../"))
    return fail("refusing to remove " + quote(rel));
  auto parent = openBeneath(rootFd, paths::dirName(c), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    if (parent.error().is(ErrorKind::NotFound)) return ok();
    return fail(parent.error());
  }
  return removeTreeAt(parent->get(), paths::baseName(c), rel);
}

}  // namespace mavol::files
