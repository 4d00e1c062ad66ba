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

Result<std::string> setAside(int dirFd, const std::string& name, int64_t recordId, std::string_view shown) {
  std::string aside;
  for (int attempt = 0;; ++attempt) {
    aside = fmt::format("{}{}-{:08x}", kDeletingPrefix, recordId, arc4random());
    struct stat st;
    if (::fstatat(dirFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    if (attempt == 16) return fail("no free name to set " + std::string(shown) + " aside");
  }
  if (auto r = renameToFree(dirFd, name, aside, shown); !r) return fail(r.error());
  if (auto st = syncFolder(dirFd, shown); !st) {
    (void)renameToFree(dirFd, aside, name, shown);
    return fail(st.error());
  }
  return aside;
}

Status putBack(int dirFd, const std::string& aside, const std::string& name, std::string_view shown) {
  if (auto r = renameToFree(dirFd, aside, name, shown); !r) return r;
  return syncFolder(dirFd, shown);
}

Status removeSetAside(int dirFd, const std::string& aside, std::string_view shown) {
  if (!setAsideRecord(aside)) return fail(fmt::format("{} is not a name set aside for deletion", quote(aside)));
  return removeTreeAt(dirFd, aside, shown);
}

std::optional<int64_t> setAsideRecord(std::string_view name) {
  if (!name.starts_with(kDeletingPrefix) || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(kDeletingPrefix.size());
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view id = rest.substr(0, dash), tail = rest.substr(dash + 1);
  if (tail.size() != 8 || !std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  if (id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  for (char c : id) v = v * 10 + (c - '0');
  return v;
}

void finishSetAside(int dirFd, std::string_view shown, const std::function<bool(int64_t)>& forget) {
  // A description of its own: a dup would share (and leave at the end) the caller's read position.
  auto names = folderNames(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), shown);
  if (!names) return;
  for (const auto& n : *names) {
    auto id = setAsideRecord(n);
    if (!id || !forget(*id)) continue;
    (void)removeTreeAt(dirFd, n, paths::join(shown, n));
  }
}

}  // namespace mavol::files
