#include "importer/transfer.hpp"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>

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

PlanEntry planned(std::string rel, const struct stat& st, bool link) {
  PlanEntry e;
  e.rel = std::move(rel);
  e.link = link;
  e.size = static_cast<int64_t>(st.st_size);
  e.ino = st.st_ino;
  e.mtime = st.st_mtim;
  e.ctime = st.st_ctim;
  return e;
}

// The plan below the folder dirFd, with rel the folder's place ("" at the top).
Status planDir(int dirFd, const std::string& rel, const std::string& shown, bool links, Plan& plan) {
  auto names = files::folderNames(::dup(dirFd), shown);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (archive::isStagingName(name)) continue;
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(files::errnoText("stat", path, errno));
    if (S_ISREG(st.st_mode)) {
      plan.push_back(planned(entry, st, false));
    } else if (S_ISLNK(st.st_mode)) {
      if (links) plan.push_back(planned(entry, st, true));
    } else if (S_ISDIR(st.st_mode)) {
      PlanEntry dir;
      dir.rel = entry;
      dir.dir = true;
      plan.push_back(std::move(dir));
      files::Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return fail(files::errnoText("open", path, errno));
      if (auto st2 = planDir(sub.get(), entry, path, links, plan); !st2) return st2;
    }
  }
  return ok();
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string changedText(const std::string& source, const std::string& what) {
  return fmt::format(
      "files in {} changed while Mavol copied them ({}), so Mavol kept that folder as it is and removed nothing "
      "from it: import it again once nothing writes to it",
      source, what);
}

}  // namespace

Result<Plan> planCopy(const std::string& source, bool links) {
  auto dir = files::openFolder(source);
  if (!dir) return fail(dir.error());
  Plan plan;
  if (auto st = planDir(dir->get(), "", source, links, plan); !st) return fail(st.error());
  return plan;
}

Result<std::string> changedSince(int dirFd, const Plan& plan, bool links, const std::string& shown) {
  // A description of its own: one shared with dirFd would read the folder on from where it was left.
  files::Fd fresh(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fresh) return fail(files::errnoText("open", shown, errno));
  Plan now;
  if (auto st = planDir(fresh.get(), "", shown, links, now); !st) return fail(st.error());
  std::map<std::string_view, const PlanEntry*> before;
  for (const auto& e : plan) before.emplace(e.rel, &e);
  for (const auto& e : now) {
    auto it = before.find(e.rel);
    if (it == before.end()) return e.rel + " is new";
    const PlanEntry& was = *it->second;
    // A folder's own times change with what is made and removed in it; what it holds is compared.
    if (was.dir != e.dir || was.link != e.link ||
        (!e.dir && (was.size != e.size || was.ino != e.ino || !sameTime(was.mtime, e.mtime) ||
                    !sameTime(was.ctime, e.ctime))))
      return e.rel + " changed";
    before.erase(it);
  }
  if (!before.empty()) return std::string(before.begin()->first) + " is gone";
  return std::string();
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
    } else if (e.link) {
      if (!S_ISLNK(st.st_mode)) return fail(path + " is not a link in the copy");
    } else if (!S_ISREG(st.st_mode)) {
      return fail(path + " is not a file in the copy");
    } else if (st.st_size != e.size) {
      return fail(fmt::format("{} holds {} of {} bytes in the copy", path, st.st_size, e.size));
    }
  }
  return ok();
}

Status removeMovedSource(files::SetAsides& records, int64_t id, const std::string& source, const Plan& plan,
                         const std::function<Status()>& whole, std::optional<Error>& left) {
  const std::string dir = paths::dirName(paths::clean(source)), name = paths::baseName(paths::clean(source));
  auto parent = files::openFolder(dir);
  if (!parent) return fail(parent.error());
  // Held on the folder itself, which it follows wherever it is renamed.
  files::Fd src(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) {
    if (errno == ENOENT) return whole();  // gone already: nothing of it is left to lose
    return fail(files::errnoText("open", source, errno));
  }
  auto unchanged = [&]() -> Status {
    auto what = changedSince(src.get(), plan, true, source);
    if (!what) return fail(what.error());
    if (!what->empty()) return fail(changedText(source, *what));
    return ok();
  };
  files::SetAside what;
  what.kind = std::string(kMovedSource);
  what.id = id;
  what.dir = dir;
  what.name = name;
  bool asked = false;
  Status outcome = ok();
  Status removed = records.remove(parent->get(), std::move(what), [&] {
    asked = true;
    outcome = unchanged();
    if (outcome) outcome = whole();
    return outcome;
  });
  // Whole (its set-aside gone, or left to its record), or put back.
  if (asked) return outcome;
  // Never set aside: compared where it stands, and kept there.
  if (auto u = unchanged(); !u) return u;
  if (auto w = whole(); !w) return w;
  left = removed ? Error("it could not be set aside") : removed.error();
  return ok();
}

std::vector<MovedSourceEnd> finishMovedSources(const files::SetAsides& records,
                                               const std::function<std::optional<MovedCopy>(const files::SetAside&)>& copyOf) {
  std::vector<MovedSourceEnd> out;
  for (const auto& d : records.pending()) {
    if (d.kind != kMovedSource) continue;
    MovedSourceEnd end;
    end.id = d.id;
    end.source = paths::join(paths::clean(d.dir), d.name);
    end.aside = paths::join(paths::clean(d.dir), d.aside);
    auto leave = [&](std::string why) {
      end.how = MovedSourceEnd::Left;
      end.why = std::move(why);
      out.push_back(end);
    };
    // A source is one name in its folder; a record saying otherwise is none of a move's.
    if (d.name.empty() || d.name == "." || d.name == ".." || d.name.find('/') != std::string::npos) continue;
    // Asked first: a record it keeps for later is left as it is, whatever its set-aside is now.
    const auto state = copyOf(d);
    if (!state) continue;
    if (*state == MovedCopy::Foreign) {
      leave("it is not the folder that import moved");
      (void)records.drop(d);
      continue;
    }
    auto folder = files::setAsideFolder(d, files::openFolder(d.dir));
    if (folder.state == files::SetAsideFolder::Unknown) continue;  // the next start tries again
    if (folder.state == files::SetAsideFolder::Away) {
      // Still on that folder's disk: its record waits for it, and so does the import's undo.
      end.how = MovedSourceEnd::Waits;
      out.push_back(end);
      continue;
    }
    if (folder.state == files::SetAsideFolder::Gone) {
      leave("its folder is gone");
      (void)records.drop(d);
      continue;
    }
    const files::Fd& parent = folder.fd;
    struct stat st;
    if (::fstatat(parent.get(), d.aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Never set aside, or removed already.
      if (errno == ENOENT) (void)records.drop(d);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      leave("it is no folder");
      (void)records.drop(d);
      continue;
    }
    switch (*state) {
      case MovedCopy::Whole:
        if (auto r = files::removeTreeAt(parent.get(), d.aside, end.aside); !r) {
          leave("it could not be removed: " + r.error().message);  // its record stays for the next start
          continue;
        }
        (void)files::syncFolder(parent.get(), d.dir);
        end.how = MovedSourceEnd::Removed;
        break;
      case MovedCopy::Unfinished:
        // Its record stays until the folder is back on the disk under its name, for a later try.
        if (auto r = files::renameToFree(parent.get(), d.aside, d.name, end.source); !r) {
          end.how = MovedSourceEnd::Kept;
          end.why = "it couldn't be put back at " + end.source + ": " + r.error().message;
          out.push_back(end);
          continue;
        }
        if (auto r = files::syncFolder(parent.get(), d.dir); !r) {
          end.how = MovedSourceEnd::Kept;
          end.why = "it was put back at " + end.source + ", but its folder couldn't be synced: " + r.error().message;
          out.push_back(end);
          continue;
        }
        end.how = MovedSourceEnd::PutBack;
        break;
      case MovedCopy::Foreign:
        break;
      case MovedCopy::Unknown:
        leave("it holds the old folder " + end.source + " of a move whose copy Mavol can't tell whole");
        (void)records.drop(d);
        continue;
    }
    (void)records.drop(d);
    out.push_back(end);
  }
  return out;
}

}  // namespace mavol::importer
