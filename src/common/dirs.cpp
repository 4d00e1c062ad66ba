#include "common/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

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

bool holdsEntries(int fd) {
  DIR* d = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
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

namespace {

// The steps of rel, each a plain name.
Result<std::vector<std::string>> plainSteps(std::string_view rel) {
  if (rel.empty()) return fail("empty file name");
  std::vector<std::string> steps = split(rel, "/");
  for (const auto& s : steps)
    if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos)
      return fail("path " + quote(rel) + " leaves its folder");
  return steps;
}

// The error of opening `name` in dirFd as a step of rel. O_NOFOLLOW reports a link as ELOOP, or
// as ENOTDIR with O_DIRECTORY, which a plain file gives too.
Error linkOrErrno(int dirFd, const std::string& name, std::string_view rel, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error("path " + quote(rel) + " passes through a symbolic link");
  return Error(errnoText("open", rel, err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

// Opens the folder after the first `count` steps, never following a link.
Result<Fd> walkSteps(int rootFd, std::string_view rel, const std::vector<std::string>& steps, size_t count,
                     bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(errnoText("open", ".", errno));
  for (size_t i = 0; i < count; ++i) {
    int fd = ::openat(dir.get(), steps[i].c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), steps[i].c_str(), 0755) != 0 && errno != EEXIST)
        return fail(errnoText("mkdir", rel, errno));
      fd = ::openat(dir.get(), steps[i].c_str(), kFlags);
    }
    if (fd < 0) return fail(linkOrErrno(dir.get(), steps[i], rel, errno));
    dir.reset(fd);
  }
  return dir;
}

}  // namespace

Result<Fd> openFolderNoFollow(int rootFd, std::string_view rel, bool create) {
  auto steps = plainSteps(rel);
  if (!steps) return fail(steps.error());
  return walkSteps(rootFd, rel, *steps, steps->size(), create);
}

Result<std::optional<std::string>> readBeneath(int rootFd, std::string_view rel, size_t maxBytes) {
  auto steps = plainSteps(rel);
  if (!steps) return fail(steps.error());
  auto dir = walkSteps(rootFd, rel, *steps, steps->size() - 1, false);
  if (!dir) {
    if (dir.error().is(ErrorKind::NotFound)) return std::optional<std::string>();
    return fail(dir.error());
  }
  Fd fd(::openat(dir->get(), steps->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(linkOrErrno(dir->get(), steps->back(), rel, errno));
  }
  auto read = readRegularFd(std::move(fd), maxBytes);
  switch (read.status) {
    case ReadStatus::Ok: return std::optional<std::string>(std::move(read.text));
    case ReadStatus::TooLarge: return fail("open " + std::string(rel) + ": larger than " + std::to_string(maxBytes) + " bytes");
    case ReadStatus::NotRegular:
    case ReadStatus::Absent: break;
  }
  return fail("open " + std::string(rel) + ": not a regular file");
}

Status writeBeneath(int rootFd, std::string_view rel, std::string_view data, mode_t mode) {
  auto steps = plainSteps(rel);
  if (!steps) return fail(steps.error());
  auto dir = walkSteps(rootFd, rel, *steps, steps->size() - 1, true);
  if (!dir) return fail(dir.error());
  return writeAtomicAt(dir->get(), steps->back(), data, mode);
}

}  // namespace mavol::files
