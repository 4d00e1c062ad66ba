#include "common/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/paths.hpp"

namespace mavol::files {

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

Status writeAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode) {
  return writeAtomicAt(dirFd, name, [&](int fd) { return writeAll(fd, data, name); }, mode);
}

Status writeAtomicAt(int dirFd, const std::string& name, const FillFunc& fill, mode_t mode) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;

  // Beside the target so that the rename stays on one file system; the name is cut so that a
  // long one still leaves room for the suffix.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = fmt::format(".{}.tmp-{:08x}", name.substr(0, 200), arc4random());
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return fail(errnoError("create", tmp, errno));
  }
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (auto w = fill(fd); !w) return abandon(w.error());
  if (::fchmod(fd, mode) != 0) return abandon(errnoError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return abandon(errnoError("fsync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(errnoError("close", tmp, err));
  }
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(errnoError("rename", name, err));
  }
  // Some file systems cannot fsync a folder; the rename itself has happened.
  if (::fsync(dirFd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF)
    return fail(errnoError("fsync", name, errno));
  return ok();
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

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace mavol::files
