#include "common/files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>
#include <blkid/blkid.h>
#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::files {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string heldPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::string> pathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = heldPath(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return fail(errnoText("readlink", link, errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string errnoText(std::string_view op, std::string_view path, int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += text;
  return out;
}

namespace {

Error errnoError(std::string_view op, std::string_view path, int err) {
  return Error(errnoText(op, path, err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace

Status writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

CappedRead readRegularFd(Fd fd, size_t maxBytes) {
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return {ReadStatus::NotRegular, {}};
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return {ReadStatus::TooLarge, {}};
  (void)::fcntl(fd.get(), F_SETFL, 0);
  // The size is checked again while reading: the file may grow meanwhile.
  CappedRead out{ReadStatus::Ok, {}};
  out.text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const size_t room = maxBytes - out.text.size() + 1;
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return out;
    out.text.append(buf, static_cast<size_t>(n));
    if (out.text.size() > maxBytes) return {ReadStatus::TooLarge, {}};
  }
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

CappedRead readRegularBeneath(int rootFd, std::string_view rel, size_t maxBytes) {
  auto fd = paths::openBeneath(rootFd, rel, kReadFlags);
  if (!fd) return {};
  return readRegularFd(Fd(*fd), maxBytes);
}

CappedRead readRegular(const std::string& path, size_t maxBytes) {
  return readRegularFd(Fd(::open(path.c_str(), kReadFlags | O_NOFOLLOW)), maxBytes);
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The mode of what a symlink at path leads to is kept too, as the file that was edited.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string dir = paths::dirName(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errnoError("open", dir, errno));
  Status st2 = writeAtomicAt(dfd, paths::baseName(path), data, mode);
  ::close(dfd);
  return st2;
}

// The name is cut so that a long one still leaves room for the suffix.
std::string tempNameFor(std::string_view name) {
  return fmt::format(".{}.tmp-{:08x}", name.substr(0, 200), arc4random());
}

bool isTempName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 8;
  if (name.size() < 1 + kMark.size() + kDigits || name[0] != '.') return false;
  const std::string_view tail = name.substr(name.size() - kDigits);
  return name.substr(name.size() - kDigits - kMark.size(), kMark.size()) == kMark &&
         std::all_of(tail.begin(), tail.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> firstFreeName(int dirFd, std::string_view dir, const std::function<std::string(int)>& nameFor) {
  for (int n = 1;; ++n) {
    std::string name = nameFor(n);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return fail(errnoError("stat", paths::join(dir, name), errno));
    return name;
  }
}

Status writeAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode) {
  return writeAtomicAt(dirFd, name, [&](int fd) { return writeAll(fd, data, name); }, mode);
}

namespace {

// The content written by fill under a fresh temporary name beside `name`, synced and closed, with
// `mode`; the temporary name.
Result<std::string> writeTemp(int dirFd, const std::string& name, const NamedFillFunc& fill, mode_t mode) {
  // Beside the target so that the rename stays on one file system.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = tempNameFor(name);
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return fail(errnoError("create", tmp, errno));
  }
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (auto w = fill(fd, tmp); !w) return abandon(w.error());
  if (::fchmod(fd, mode) != 0) return abandon(errnoError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return abandon(errnoError("fsync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(errnoError("close", tmp, err));
  }
  return tmp;
}

Status syncNamed(int dirFd, std::string_view name, std::optional<Error>* unsynced) {
  if (auto synced = syncFolder(dirFd, name); !synced) {
    if (!unsynced) return synced;
    *unsynced = synced.error();
  }
  return ok();
}

}  // namespace

Status writeAtomicAt(int dirFd, const std::string& name, const FillFunc& fill, mode_t mode,
                     std::optional<Error>* unsynced) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  auto tmp = writeTemp(dirFd, name, [&](int fd, const std::string&) { return fill(fd); }, mode);
  if (!tmp) return fail(tmp.error());
  if (::renameat(dirFd, tmp->c_str(), dirFd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp->c_str(), 0);
    return fail(errnoError("rename", name, err));
  }
  return syncNamed(dirFd, name, unsynced);
}

Result<std::string> writeAtomicToFree(int dirFd, std::string_view dir, const std::function<std::string(int)>& nameFor,
                                      const FillFunc& fill, mode_t mode, std::optional<Error>* unsynced) {
  return writeAtomicToFree(dirFd, dir, nameFor, [&](int fd, const std::string&) { return fill(fd); }, mode, unsynced);
}

Result<std::string> writeAtomicToFree(int dirFd, std::string_view dir, const std::function<std::string(int)>& nameFor,
                                      const NamedFillFunc& fill, mode_t mode, std::optional<Error>* unsynced) {
  auto tmp = writeTemp(dirFd, nameFor(1), fill, mode);
  if (!tmp) return fail(tmp.error());
  auto name = renameToFirstFree(dirFd, dir, *tmp, nameFor);
  if (!name) {
    ::unlinkat(dirFd, tmp->c_str(), 0);
    return name;
  }
  if (auto synced = syncNamed(dirFd, *name, unsynced); !synced) return fail(synced.error());
  return name;
}

Result<std::string> renameToFirstFree(int dirFd, std::string_view dir, const std::string& from,
                                      const std::function<std::string(int)>& nameFor, RenameAt2 rename) {
  for (;;) {
    auto name = firstFreeName(dirFd, dir, nameFor);
    if (!name) return name;
    auto renamed = renameToFree(dirFd, from, *name, paths::join(dir, *name), rename);
    if (renamed) return name;
    // Taken since it was found free: the next one.
    struct stat st;
    if (::fstatat(dirFd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dirFd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(renamed.error());
  }
}

Status syncFileSystem(int fd, std::string_view shown) {
  if (::syncfs(fd) != 0) return fail(errnoError("syncfs", shown, errno));
  return ok();
}

Status syncFolder(int dirFd, std::string_view shown) {
  // Some file systems cannot fsync a folder.
  if (::fsync(dirFd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF)
    return fail(errnoError("fsync", shown, errno));
  return ok();
}

Status renameToFree(int dirFd, const std::string& from, const std::string& to, std::string_view shown,
                    RenameAt2 rename) {
  int r = rename(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE);
  if (r == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(errnoError("rename", shown, errno));
  // The file system refuses the flag. What another copy placed at the name meanwhile is never
  // replaced: a file takes the name as a second link, which fails where the name is taken; a
  // folder, or a file where links are refused, reserves the name first with an entry of its
  // own made exclusively, which the rename then replaces.
  struct stat st;
  if (::fstatat(dirFd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errnoError("rename", shown, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0) {
      (void)::unlinkat(dirFd, from.c_str(), 0);
      return ok();
    }
    if (errno == EEXIST) return fail(errnoError("rename", shown, EEXIST));
    Fd held(::openat(dirFd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!held) return fail(errnoError("rename", shown, errno));
  } else if (::mkdirat(dirFd, to.c_str(), 0700) != 0) {
    return fail(errnoError("rename", shown, errno));
  }
  if (rename(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
    const int err = errno;
    (void)::unlinkat(dirFd, to.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    return fail(errnoError("rename", shown, err));
  }
  return ok();
}

Result<FileLock> FileLock::open(const std::string& path) {
  FileLock lock;
  for (int attempt = 0;; ++attempt) {
    // Without blocking: a pipe at the name must not hold the open up.
    lock.fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (lock.fd_ && ::fstat(lock.fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) break;
    const int err = lock.fd_ ? EINVAL : errno;
    lock.fd_.reset();
    struct stat at;
    if (attempt == 1 || ::lstat(path.c_str(), &at) != 0 || S_ISREG(at.st_mode))
      return fail(errnoError("open", path, err));
    auto dir = Fd(::open(paths::dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(errnoError("open", paths::dirName(path), errno));
    if (auto removed = removeTreeAt(dir.get(), paths::baseName(path), path); !removed) return fail(removed.error());
  }
  lock.path_ = path;
  return lock;
}

namespace {

// An open file description lock of the given type over the whole file; -1 with errno set when
// it is not granted.
int lockWhole(int fd, short type, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file
  int r;
  do r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  while (r != 0 && wait && errno == EINTR);
  return r;
}

Error lockError(std::string_view path, int err) {
  return Error(errnoError("lock", path, err).message, err == ENOLCK ? ErrorKind::Unsupported : ErrorKind::Generic);
}

}  // namespace

Result<bool> tryLockExclusive(int fd, std::string_view shown) {
  if (lockWhole(fd, F_WRLCK, false) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return fail(lockError(shown, errno));
}

Result<bool> FileLock::tryExclusive() { return tryLockExclusive(fd_.get(), path_); }

Status FileLock::exclusive() {
  if (lockWhole(fd_.get(), F_WRLCK, true) != 0) return fail(lockError(path_, errno));
  return ok();
}

Status FileLock::share() {
  if (lockWhole(fd_.get(), F_RDLCK, true) != 0) return fail(lockError(path_, errno));
  return ok();
}

void FileLock::unlock() { (void)lockWhole(fd_.get(), F_UNLCK, false); }

Result<bool> lockedByOther(int fd, std::string_view shown) {
  struct flock fl{};
  fl.l_type = F_WRLCK;  // meets a lock of either type
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return fail(lockError(shown, errno));
  return fl.l_type != F_UNLCK;
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(errnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = paths::dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(errnoError("mkdir", path, err));
  }
  return ok();
}

namespace {

// One folder on the way down: its name in the folder above and its identity, which the walk
// checks when it climbs back through "..".
struct Level {
  std::string name;
  dev_t dev;
  ino_t ino;
};

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Opens the folder `name` in dirFd without following a link; -1 with errno set otherwise.
int openSubfolder(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Result<Level> levelOf(int fd, std::string name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errnoError("stat", name, errno));
  return Level{std::move(name), st.st_dev, st.st_ino};
}

// Unlinks every entry of the folder fd that is not a folder. Returns the name of the first
// subfolder met (the walk descends into it before going on), or "" once the folder is empty.
template <class Shown>
Result<std::string> emptyUntilSubfolder(int fd, const Shown& shown) {
  const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return fail(errnoError("open", shown(""), errno));
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    const int err = errno;
    ::close(listFd);
    return fail(errnoError("readdir", shown(""), err));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(errnoError("readdir", shown(""), errno));
      return std::string();
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) return std::string(n);
    if (::unlinkat(fd, e->d_name, 0) == 0) continue;
    const int err = errno;
    if (err == ENOENT) continue;
    // Where the listing gives no type: Linux refuses to unlink a folder with EISDIR, some file
    // systems say EPERM.
    struct stat info;
    if ((err == EISDIR || err == EPERM) &&
        ::fstatat(fd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
      return std::string(n);
    return fail(errnoError("remove", shown(n), err));
  }
}

}  // namespace

Status removeTreeAt(int dirFd, std::string_view name, std::string_view shown) {
  if (!plainName(name)) return fail("refusing to remove " + quote(name));
  const std::string top(name);
  if (::unlinkat(dirFd, top.c_str(), 0) == 0) return ok();
  const int unlinkErr = errno;
  if (unlinkErr == ENOENT) return ok();
  if (unlinkErr != EISDIR && unlinkErr != EPERM)
    return fail(errnoError("remove", shown, unlinkErr));
  Fd cur(openSubfolder(dirFd, top.c_str()));
  if (cur.get() < 0) {
    if (errno == ENOENT) return ok();
    return fail(errnoError("remove", shown, errno == ENOTDIR ? unlinkErr : errno));
  }

  // The folders from the target down to the one being emptied; only the deepest is open.
  std::vector<Level> path;
  auto shownAt = [&](std::string_view entry) {
    std::string s(shown);
    for (size_t i = 1; i < path.size(); ++i) s += "/" + path[i].name;
    if (!entry.empty()) s += "/" + std::string(entry);
    return s;
  };
  auto first = levelOf(cur.get(), top);
  if (!first) return fail(first.error());
  path.push_back(std::move(*first));

  while (!path.empty()) {
    auto sub = emptyUntilSubfolder(cur.get(), shownAt);
    if (!sub) return fail(sub.error());
    if (!sub->empty()) {
      Fd child(openSubfolder(cur.get(), sub->c_str()));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile: list again
        return fail(errnoError("open", shownAt(*sub), errno));
      }
      auto level = levelOf(child.get(), *sub);
      if (!level) return fail(level.error());
      path.push_back(std::move(*level));
      cur = std::move(child);
      continue;
    }
    // Empty: climb to the folder above and remove this one from it. (Messages name the folder
    // only on failure: building its path at every level would cost the square of the depth.)
    const std::string done = path.back().name;
    int parent = dirFd;
    if (path.size() > 1) {
      const Level& above = path[path.size() - 2];
      Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (up.get() < 0 || ::fstat(up.get(), &st) != 0)
        return fail(errnoError("open", shownAt(".."), errno));
      // A folder moved during the walk: ".." is no longer the folder it came from.
      if (st.st_dev != above.dev || st.st_ino != above.ino)
        return fail("remove " + shownAt("") + ": the folder was moved during the removal");
      cur = std::move(up);
      parent = cur.get();
    } else {
      cur.reset();
    }
    if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(errnoError("remove", shownAt(""), errno));
    path.pop_back();
  }
  return ok();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderChain folderChain(const std::string& folder) {
  FolderChain chain;
  auto abs = paths::absolute(folder);
  if (!abs || trimAscii(folder).empty()) return chain;
  std::string p = paths::clean(*abs);
  char buf[PATH_MAX];
  while (!::realpath(p.c_str(), buf)) {
    if (errno != ENOENT || p == "/") return {};
    chain.missing.push_back(paths::baseName(p));
    p = paths::dirName(p);
  }
  std::reverse(chain.missing.begin(), chain.missing.end());
  for (p = buf;; p = paths::dirName(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return {};
    chain.ids.emplace_back(st.st_dev, st.st_ino);
    chain.names.push_back(p == "/" ? "" : paths::baseName(p));
    if (p == "/") return chain;
  }
}

namespace {

// The names from the folder at index `at` of the chain down to the chain's folder, top down: the
// existing folders below it, then the missing names.
std::vector<std::string> namesBelow(const FolderChain& chain, size_t at) {
  std::vector<std::string> out(chain.names.rend() - static_cast<std::ptrdiff_t>(at), chain.names.rend());
  out.insert(out.end(), chain.missing.begin(), chain.missing.end());
  return out;
}

}  // namespace

FolderOverlap folderOverlap(const FolderChain& folder, const FolderChain& other) {
  const auto& mine = folder.ids;
  const auto& theirs = other.ids;
  if (mine.empty() || theirs.empty() || folder.names.size() != mine.size() || other.names.size() != theirs.size())
    return FolderOverlap::None;
  // The nearest existing folder of one found on the other's path; below it the names decide.
  // Nothing that exists now is inside a name that was missing when the other chain was found
  // unless it has that name on its real path.
  std::vector<std::string> a, b;
  if (auto at = std::find(theirs.begin(), theirs.end(), mine.front()); at != theirs.end()) {
    a = folder.missing;
    b = namesBelow(other, static_cast<size_t>(at - theirs.begin()));
  } else if (at = std::find(mine.begin(), mine.end(), theirs.front()); at != mine.end()) {
    a = namesBelow(folder, static_cast<size_t>(at - mine.begin()));
    b = other.missing;
  } else {
    return FolderOverlap::None;
  }
  const size_t common = std::min(a.size(), b.size());
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin())) return FolderOverlap::None;
  if (a.size() == b.size()) return FolderOverlap::Same;
  return a.size() > b.size() ? FolderOverlap::Inside : FolderOverlap::Holds;
}

bool sameFolder(const std::string& a, const std::string& b) {
  return paths::clean(a) == paths::clean(b) || folderOverlap(a, b) == FolderOverlap::Same;
}

FolderOverlap folderOverlap(const std::string& folder, const std::string& other) {
  const auto mine = folderChain(folder), theirs = folderChain(other);
  if (!mine.missing.empty() || !theirs.missing.empty()) return FolderOverlap::None;
  return folderOverlap(mine, theirs);
}

namespace {

// The kernel's own answer (Linux 6.10 on), spelled here for headers that lack it.
struct KernelUuid {
  uint8_t len;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, KernelUuid);

// As blkid and udev spell a UUID: lower-case hex digits and dashes. A volume id of another shape
// (udev's escapes, say) is not taken.
bool isVolumeText(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

// FUSE_SUPER_MAGIC: the f_type of every FUSE file system.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// The stored form of a marker's identity, and its id: 32 lower-case hex digits.
constexpr std::string_view kMarkerForm = "marker:";
constexpr size_t kMarkerBytes = 32;

bool isMarkerId(std::string_view s) {
  return s.size() == kMarkerBytes &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string volumeText(std::string_view s) {
  std::string out = toLowerAscii(s);
  return isVolumeText(out) ? out : std::string();
}

std::string kernelVolume(int fd) {
  KernelUuid u{};
  if (::ioctl(fd, kGetFsUuid, &u) != 0 || u.len == 0 || u.len > sizeof u.uuid) return "";
  if (std::all_of(u.uuid, u.uuid + u.len, [](uint8_t b) { return b == 0; })) return "";  // none set
  std::string out;
  for (size_t i = 0; i < u.len; ++i) {
    if (u.len == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += fmt::format("{:02x}", u.uuid[i]);
  }
  return out;
}

// Reading the superblock needs read access to the device, which a user seldom has.
std::string superblockVolume(dev_t device) {
  char* name = blkid_devno_to_devname(device);
  if (!name) return "";
  std::string out;
  if (blkid_probe probe = blkid_new_probe_from_filename(name)) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value)
      out = volumeText(value);
    blkid_free_probe(probe);
  }
  std::free(name);
  return out;
}

std::string linkedVolume(dev_t device) {
  DIR* dir = ::opendir("/dev/disk/by-uuid");
  if (!dir) return "";
  std::string out;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st;
    if (e->d_name[0] == '.' || ::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
    if (S_ISBLK(st.st_mode) && st.st_rdev == device) {
      out = volumeText(e->d_name);
      break;
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::string deviceVolume(dev_t device) {
  if (::major(device) == 0) return "";  // no block device under it (tmpfs, a btrfs subvolume, the network)
  std::string out = superblockVolume(device);
  return out.empty() ? linkedVolume(device) : out;
}

Result<FolderIdentity> folderIdentity(int fd, std::string_view shown) {
  struct stat st;
  struct statfs fs;
  if (::fstat(fd, &st) != 0) return fail(errnoText("stat", shown, errno));
  if (::fstatfs(fd, &fs) != 0) return fail(errnoText("statfs", shown, errno));
  uint32_t halves[2];
  static_assert(sizeof halves == sizeof fs.f_fsid);
  std::memcpy(halves, &fs.f_fsid, sizeof halves);
  FolderIdentity id;
  id.fsid = (uint64_t{halves[0]} << 32) | halves[1];
  id.ino = static_cast<uint64_t>(st.st_ino);
  // The kernel encodes the device number into f_fsid low half first.
  id.fsidIsDevice = ((uint64_t{halves[1]} << 32) | halves[0]) == static_cast<uint64_t>(st.st_dev);
  id.volume = kernelVolume(fd);
  if (id.volume.empty()) id.volume = deviceVolume(st.st_dev);
  id.lasting = fs.f_type != kFuseMagic && (!id.volume.empty() || id.fsid != 0);
  if (!id.lasting) id.marker = folderMarker(fd);
  return id;
}

bool identifies(const FolderIdentity& stored, const FolderIdentity& now) {
  if (!stored.marker.empty() || !now.marker.empty()) return stored.marker == now.marker;
  if (stored.ino != now.ino) return false;
  if (stored.volume.empty() || now.volume.empty()) return stored.fsid == now.fsid;
  return stored.volume == now.volume && (now.fsidIsDevice || stored.fsid == now.fsid);
}

std::string identityText(const FolderIdentity& id) {
  if (!id.marker.empty()) return std::string(kMarkerForm) + id.marker;
  if (id.volume.empty()) return fmt::format("{}:{}", id.fsid, id.ino);
  return fmt::format("{}:{}:{}", id.volume, id.fsid, id.ino);
}

std::optional<FolderIdentity> parseIdentity(std::string_view text) {
  FolderIdentity id;
  if (text.starts_with(kMarkerForm)) {
    id.marker = text.substr(kMarkerForm.size());
    if (!isMarkerId(id.marker)) return std::nullopt;
    return id;
  }
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  const size_t first = text.find(':');
  if (first != last) {
    id.volume = text.substr(0, first);
    if (!isVolumeText(id.volume)) return std::nullopt;
  }
  const size_t at = first == last ? 0 : first + 1;
  auto fsid = parseNumber<uint64_t>(text.substr(at, last - at)), ino = parseNumber<uint64_t>(text.substr(last + 1));
  if (!fsid || !ino) return std::nullopt;
  id.fsid = *fsid;
  id.ino = *ino;
  return id;
}

std::string folderMarker(int fd) {
  const int at = ::openat(fd, std::string(kFolderMarkerName).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  auto read = readRegularFd(Fd(at), kMarkerBytes + 1);
  if (read.status != ReadStatus::Ok) return "";
  std::string id(trimAscii(read.text));
  return isMarkerId(id) ? id : std::string();
}

Result<std::string> writeFolderMarker(int fd, std::string_view shown) {
  uint8_t raw[kMarkerBytes / 2];
  arc4random_buf(raw, sizeof raw);
  std::string id;
  for (uint8_t b : raw) id += fmt::format("{:02x}", b);
  const std::string name(kFolderMarkerName);
  if (auto st = writeAtomicAt(fd, name, id + "\n", 0644); !st)
    return fail(st.error().wrap(fmt::format("couldn't write {}", quote(paths::join(shown, name)))));
  return id;
}

}  // namespace mavol::files
