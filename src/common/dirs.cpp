#include "common/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/paths.hpp"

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

namespace {

// Removes name in the folder dirFd with everything under it, never following a symlink.
Status removeAt(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return ok();
  const int err = errno;
  if (err == ENOENT) return ok();
  if (err != EISDIR && err != EPERM) return fail(errnoText("remove", shown, err));

  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return fail(errnoText("remove", shown, err));
  }
  Fd dir(::dup(fd));
  auto names = folderNames(fd, shown);
  if (!names) return fail(names.error());
  if (dir.get() < 0) return fail(errnoText("remove", shown, errno));
  Status first = ok();
  for (const auto& child : *names) {
    auto st = removeAt(dir.get(), child, shown + "/" + child);
    if (!st && first) first = st;
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
    first = fail(errnoText("remove", shown, errno));
  return first;
}

}  // namespace

Status removeBeneath(int rootFd, std::string_view rel) {
  const std::string name = paths::baseName(rel);
  auto parentFd = paths::openBeneath(rootFd, paths::dirName(rel), O_RDONLY | O_DIRECTORY);
  if (!parentFd) {
    if (parentFd.error().is(ErrorKind::NotFound)) return ok();
    return fail(parentFd.error());
  }
  Fd parent(*parentFd);
  return removeAt(parent.get(), name, std::string(rel));
}

}  // namespace mavol::files
