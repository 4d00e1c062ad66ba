#include "importer/transfer.hpp"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace mavol::importer {

namespace {

// Whether an error of writing tells that the target's disk is full (or the user's share of it).
bool targetFull(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Copies one regular file: permission bits (plus owner write), bytes, and the modification time
// as both times. `sync`: on disk before it returns; else what it writes is handed to flush, when
// given. What fails in writing the copy names the copy (shownDst), so a full disk is the
// target's, not the source's.
Status copyFile(int srcDir, int dstDir, const std::string& name, const std::string& shown,
                const std::string& shownDst, bool sync, archive::BackgroundFlush* flush) {
  files::Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) return fail(files::errnoText("open", shown, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(files::errnoText("stat", shown, errno));
  // Swapped for something else since the walk looked at it: not ours to open.
  if (!S_ISREG(st.st_mode)) return fail("open " + shown + ": not a regular file");
  (void)::fcntl(in.get(), F_SETFL, 0);
  const mode_t mode = (st.st_mode & 0777) | 0200;
  files::Fd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(files::errnoText("create", shownDst, errno));
  bool plain = false;  // copy_file_range unsupported here: read and write
  char buf[1 << 16];
  archive::FileWriteBack back(sync ? nullptr : flush, out.get());
  off_t copied = 0;
  while (true) {
    ssize_t n;
    if (!plain) {
      // In pieces, so that a large file's write-back begins while it is copied.
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, archive::BackgroundFlush::kPiece, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      n = ::read(in.get(), buf, sizeof buf);
      if (n > 0) {
        if (auto w = files::writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), shownDst); !w)
          return w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("copy", targetFull(errno) ? shownDst : shown, errno));
    }
    if (n == 0) break;
    back.wrote(copied += n);
  }
  back.whole();
  if (sync && ::fsync(out.get()) != 0) return fail(files::errnoText("sync", shownDst, errno));
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::close(out.release()) != 0) return fail(files::errnoText("close", shownDst, errno));
  if (::utimensat(dstDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(files::errnoText("set times of", shownDst, errno));
  return ok();
}

struct CopyWalk {
  std::function<void(int64_t)> progress;
  bool links = false;  // recreate symbolic links (a move's copy); a plain copy skips them
  bool sync = false;
  archive::BackgroundFlush* flush = nullptr;  // a copy flushed once at its end
  int64_t files = 0;
  int64_t special = 0;

  // shown and shownDst: the source folder and the target folder it is copied to.
  Status dir(int srcDir, int dstDir, const std::string& shown, const std::string& shownDst) {
    auto names = files::folderNames(::dup(srcDir), shown);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      // Cut work of Mavol's own, wherever the folder held a server: never part of a server.
      if (archive::isStagingName(name)) continue;
      const std::string path = shown + "/" + name, dstPath = shownDst + "/" + name;
      struct stat st;
      if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(files::errnoText("stat", path, errno));
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(dstDir, name.c_str(), 0755) != 0) return fail(files::errnoText("mkdir", dstPath, errno));
        files::Fd sub(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return fail(files::errnoText("open", path, errno));
        files::Fd subDst(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!subDst) return fail(files::errnoText("open", dstPath, errno));
        if (auto st2 = dir(sub.get(), subDst.get(), path, dstPath); !st2) return st2;
        if (sync && ::fsync(subDst.get()) != 0) return fail(files::errnoText("sync", dstPath, errno));
      } else if (S_ISLNK(st.st_mode)) {
        if (!links) continue;
        std::string target(static_cast<size_t>(PATH_MAX), '\0');
        ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
        if (n < 0) return fail(files::errnoText("readlink", path, errno));
        target.resize(static_cast<size_t>(n));
        if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0)
          return fail(files::errnoText("symlink", dstPath, errno));
      } else if (S_ISREG(st.st_mode)) {
        if (auto c = copyFile(srcDir, dstDir, name, path, dstPath, sync, flush); !c) return c;
        if (++files % 500 == 0) progress(files);
      } else {
        ++special;  // a pipe would block the copy forever; sockets and devices are no files
      }
    }
    return ok();
  }
};

}  // namespace

int64_t importDirSize(const std::string& folder, int64_t limit) {
  std::string root = folder;
  char* argv[] = {root.data(), nullptr};
  // No chdir: the program runs many threads.
  FTS* fts = ::fts_open(argv, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!fts) return 0;
  int64_t entries = 0, total = 0;
  while (FTSENT* e = ::fts_read(fts)) {
    if (e->fts_info == FTS_DP) continue;  // a folder again, on the way back up
    if (++entries > limit) {
      total = -1;
      break;
    }
    switch (e->fts_info) {
      case FTS_D:
      case FTS_DNR:
      case FTS_ERR:
      case FTS_NS:
      case FTS_DC:
        break;
      default:
        total += e->fts_statp->st_size;
    }
  }
  ::fts_close(fts);
  return total;
}

Status removeFolder(const std::string& folder) {
  auto parent = files::openFolder(paths::dirName(folder));
  if (!parent) return fail(parent.error());
  return files::removeTreeAt(parent->get(), paths::baseName(folder), folder);
}

Status removeSource(const std::string& source) {
  std::random_device rd;
  const std::string aside =
      paths::join(paths::dirName(source), fmt::format(".{}.removing-{:08x}", paths::baseName(source), rd()));
  if (::rename(source.c_str(), aside.c_str()) != 0) return fail(files::errnoText("rename", source, errno));
  return removeFolder(aside);
}

Result<Transfer> transferFolder(const std::string& source, const std::string& target, bool move,
                                const TransferHooks& hooks) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return fail(fmt::format("the destination {} already exists", target));
  const std::string& into = hooks.staging.empty() ? target : hooks.staging;
  for (const auto& dest : {target, into})
    if (dest == source || paths::isStrictlyInside(source, dest)) return fail("can't copy a folder into itself");
  if (auto m = files::makeDirs(paths::dirName(target), 0755); !m) return fail(m.error());
  Transfer t;
  if (move) {
    const int rc = hooks.rename ? hooks.rename(source.c_str(), target.c_str()) : ::rename(source.c_str(), target.c_str());
    if (rc == 0) {
      // Both folders' names on the disk before the caller records the move: a move that might
      // not outlast a power cut is put back and fails.
      Status synced = ok();
      for (const auto& dir : {paths::dirName(target), paths::dirName(source)}) {
        auto fd = files::openFolder(dir);
        if (synced) synced = fd ? files::syncFolder(fd->get(), dir) : Status(fail(fd.error()));
      }
      if (!synced) {
        (void)::rename(target.c_str(), source.c_str());
        return fail(synced.error().wrap("move failed"));
      }
      t.renamed = true;
      return t;
    }
  }

  CopyWalk walk;
  walk.links = move;  // the source goes afterwards, so its links must come along
  walk.sync = move;   // and the copy must be on disk first
  walk.progress = [&](int64_t n) {
    if (hooks.progress) hooks.progress(n);
  };
  bool made = false;  // only a folder this copy made is removed again
  Status copied = [&]() -> Status {
    auto src = files::openFolder(source);
    if (!src) return fail(src.error());
    if (::mkdir(into.c_str(), 0755) != 0) return fail(files::errnoText("mkdir", into, errno));
    made = true;
    auto dst = files::openFolder(into);
    if (!dst) return fail(dst.error());
    // A plain copy is flushed once at its end: each file's write-back starts beside the copy as
    // it is written, so that flush finds little left.
    std::optional<archive::BackgroundFlush> flush;
    if (!walk.sync) walk.flush = &flush.emplace();
    // The copy's files are named at the target, where they are to stand.
    if (auto w = walk.dir(src->get(), dst->get(), source, target); !w) return w;
    flush.reset();
    if (walk.sync && ::fsync(dst->get()) != 0) return fail(files::errnoText("sync", into, errno));
    // A plain copy is flushed in one call for the whole file system, before it may be renamed
    // into place and recorded.
    if (!walk.sync)
      if (auto st = files::syncFileSystem(dst->get(), into); !st) return st;
    return ok();
  }();
  if (!copied) {
    if (made) (void)removeFolder(into);
    return fail(copied.error().wrap("copy failed"));
  }
  t.files = walk.files;
  t.special = walk.special;
  return t;
}

namespace {

// The plan below the folder dirFd, with rel the folder's place ("" at the top).
Status planDir(int dirFd, const std::string& rel, const std::string& shown, Plan& plan) {
  auto names = files::folderNames(::dup(dirFd), shown);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (archive::isStagingName(name)) continue;
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(files::errnoText("stat", path, errno));
    if (S_ISREG(st.st_mode)) {
      plan.push_back({entry, false, static_cast<int64_t>(st.st_size)});
    } else if (S_ISDIR(st.st_mode)) {
      plan.push_back({entry, true, 0});
      files::Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return fail(files::errnoText("open", path, errno));
      if (auto st2 = planDir(sub.get(), entry, path, plan); !st2) return st2;
    }
  }
  return ok();
}

}  // namespace

Result<Plan> planCopy(const std::string& source) {
  auto dir = files::openFolder(source);
  if (!dir) return fail(dir.error());
  Plan plan;
  if (auto st = planDir(dir->get(), "", source, plan); !st) return fail(st.error());
  return plan;
}

Status checkCopy(const std::string& copy, const Plan& plan, const std::string& shown) {
  auto dir = files::openFolder(copy);
  if (!dir) return fail(dir.error());
  for (const auto& e : plan) {
    const std::string path = shown + "/" + e.rel;
    struct stat st;
    if (::fstatat(dir->get(), e.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(path + " is missing from the copy");
      return fail(files::errnoText("stat", path, errno));
    }
    if (e.dir) {
      if (!S_ISDIR(st.st_mode)) return fail(path + " is not a folder in the copy");
    } else if (!S_ISREG(st.st_mode)) {
      return fail(path + " is not a file in the copy");
    } else if (st.st_size != e.size) {
      return fail(fmt::format("{} holds {} of {} bytes in the copy", path, st.st_size, e.size));
    }
  }
  return ok();
}

}  // namespace mavol::importer
