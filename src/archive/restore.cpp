#include "archive/restore.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

Error unsafePath(std::string_view name) { return Error(fmt::format("unsafe path in archive: {}", name)); }

// The staging folder: "new" holds what is restored, "old" what it replaced until the end.
// Removed with everything in it when the restore ends, whichever way.
class Staging {
 public:
  static Result<std::unique_ptr<Staging>> make(int rootFd) {
    // A crash's leftovers go first; only one restore of a folder runs at a time.
    if (int listFd = ::dup(rootFd); listFd >= 0) {
      auto names = files::folderNames(listFd, ".");
      if (names)
        for (const auto& n : *names) {
          struct stat st;
          if (isStagingName(n) && ::fstatat(rootFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode))
            (void)files::removeBeneath(rootFd, n);
        }
    }
    auto s = std::unique_ptr<Staging>(new Staging(rootFd));
    for (int attempt = 0;; ++attempt) {
      unsigned char tail[6];
      if (::getrandom(tail, sizeof tail, 0) != static_cast<ssize_t>(sizeof tail))
        return fail(files::errnoText("getrandom", "", errno));
      std::string name(kStagingPrefix);
      for (unsigned char c : tail) name += fmt::format("{:02x}", c);
      if (::mkdirat(rootFd, name.c_str(), 0700) == 0) {
        s->name_ = name;
        break;
      }
      if (errno != EEXIST || attempt > 16) return fail(files::errnoText("mkdir", name, errno));
    }
    auto top = makeFolderAt(rootFd, s->name_, s->name_);
    if (!top) return fail(top.error());
    auto fresh = makeFolderAt(top->get(), "new", s->name_);
    auto old = makeFolderAt(top->get(), "old", s->name_);
    if (!fresh) return fail(fresh.error());
    if (!old) return fail(old.error());
    s->newFd = std::move(*fresh);
    s->oldFd = std::move(*old);
    return s;
  }
  ~Staging() {
    newFd = Fd();
    oldFd = Fd();
    if (!name_.empty()) (void)files::removeBeneath(rootFd_, name_);
  }
  const std::string& name() const { return name_; }

  Fd newFd, oldFd;

 private:
  explicit Staging(int rootFd) : rootFd_(rootFd) {}
  int rootFd_;
  std::string name_;
};

// The clean relative form of an entry name; "" for the folder itself.
Result<std::string> entryRel(std::string_view name) {
  if (paths::isAbsolute(name)) return fail(unsafePath(name));
  std::string rel;
  for (const auto& part : split(name, "/")) {
    if (part == "..") return fail(unsafePath(name));
    if (part.empty() || part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

// Folders of the staged tree, made as entries need them; the last one is kept open, since
// entries of one folder mostly follow each other.
class StagedFolders {
 public:
  explicit StagedFolders(int rootFd) : rootFd_(rootFd) {}
  Result<int> get(const std::string& rel) {
    if (rel.empty() || rel == ".") return rootFd_;
    if (cached_ && cachedRel_ == rel) return cached_.get();
    Fd cur(::dup(rootFd_));
    std::string prefix;
    for (const auto& part : split(rel, "/")) {
      prefix = prefix.empty() ? part : prefix + "/" + part;
      auto next = makeFolderAt(cur.get(), part, prefix);
      if (!next) return fail(next.error());
      cur = std::move(*next);
    }
    cached_ = std::move(cur);
    cachedRel_ = rel;
    return cached_.get();
  }

 private:
  int rootFd_;
  Fd cached_;
  std::string cachedRel_;
};

Error readerError(::archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg && *msg ? msg : "read archive: unknown error");
}

Status stageArchive(::archive* a, const std::string& rootPath, Staging& staging) {
  StagedFolders folders(staging.newFd.get());
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK) return fail(readerError(a));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = entryRel(name);
    if (!rel) return fail(rel.error());
    if (rel->empty() || isStagingName(rel->substr(0, rel->find('/')))) continue;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto f = folders.get(*rel); !f) return fail(f.error());
      continue;
    }
    if (type != AE_IFREG && type != AE_IFLNK) continue;  // nothing else has content to restore
    auto parent = folders.get(paths::dirName(*rel));
    if (!parent) return fail(parent.error());
    const std::string base = paths::baseName(*rel);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      const std::string target = t ? t : "";
      const std::string lands = paths::isAbsolute(target)
                                    ? target
                                    : paths::join(rootPath, paths::dirName(*rel), target);
      if (target.empty() || !paths::isStrictlyInside(rootPath, lands))
        return fail(fmt::format("unsafe link in archive: {}", name));
      (void)::unlinkat(*parent, base.c_str(), 0);
      if (::symlinkat(target.c_str(), *parent, base.c_str()) != 0)
        return fail(files::errnoText("symlink", *rel, errno));
      continue;
    }
    Fd out(::openat(*parent, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (!out) return fail(files::errnoText("open", *rel, errno));
    while (true) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // A warning here is a CRC mismatch or a short entry: the data is not what was archived.
      if (r != ARCHIVE_OK) return fail(readerError(a));
      const char* p = static_cast<const char*>(buf);
      for (size_t done = 0; done < size;) {
        ssize_t w = ::pwrite(out.get(), p + done, size - done, static_cast<off_t>(offset + done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(files::errnoText("write", *rel, errno));
        }
        done += static_cast<size_t>(w);
      }
    }
    if (::close(out.release()) != 0) return fail(files::errnoText("close", *rel, errno));
  }
}

struct Move {
  std::string rel;
  bool replaces = false;
};

// Decides every move before any is made: a staged folder whose target is missing moves whole, one
// whose target is a folder is merged, anything else replaces its target. A link on the way, or a
// folder where a file goes, refuses the restore here, while nothing has changed yet.
Status plan(int stagedDir, int targetDir, const std::string& prefix, std::vector<Move>& moves) {
  int listFd = ::dup(stagedDir);
  if (listFd < 0) return fail(files::errnoText("readdir", prefix, errno));
  auto names = files::folderNames(listFd, prefix);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat staged, target;
    if (::fstatat(stagedDir, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(files::errnoText("lstat", rel, errno));
    if (::fstatat(targetDir, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(files::errnoText("lstat", rel, errno));
      moves.push_back({rel, false});
      continue;
    }
    if (S_ISDIR(staged.st_mode)) {
      if (S_ISLNK(target.st_mode)) return fail(unsafePath(rel));
      if (!S_ISDIR(target.st_mode)) return fail(files::errnoText("mkdir", rel, ENOTDIR));
      Fd sub(::openat(stagedDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd tsub(::openat(targetDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !tsub) return fail(files::errnoText("open", rel, errno));
      if (auto st = plan(sub.get(), tsub.get(), rel, moves); !st) return st;
      continue;
    }
    if (S_ISDIR(target.st_mode)) return fail(files::errnoText("open", rel, EISDIR));
    if (S_ISREG(target.st_mode) && S_ISREG(staged.st_mode) &&
        ::fchmodat(stagedDir, name.c_str(), target.st_mode & 07777, 0) != 0)
      return fail(files::errnoText("chmod", rel, errno));
    moves.push_back({rel, true});
  }
  return ok();
}

// Moves the staged tree into place; on a failure every move made is taken back.
Status apply(int rootFd, Staging& staging) {
  std::vector<Move> moves;
  if (auto st = plan(staging.newFd.get(), rootFd, "", moves); !st) return st;
  const int fresh = staging.newFd.get(), old = staging.oldFd.get();
  auto stash = [](size_t i) { return std::to_string(i); };
  size_t done = 0;
  Status result = ok();
  for (; done < moves.size(); ++done) {
    const Move& m = moves[done];
    if (m.replaces && ::renameat(rootFd, m.rel.c_str(), old, stash(done).c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      break;
    }
    if (::renameat(fresh, m.rel.c_str(), rootFd, m.rel.c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      if (m.replaces) (void)::renameat(old, stash(done).c_str(), rootFd, m.rel.c_str());
      break;
    }
  }
  if (result) return result;
  while (done-- > 0) {
    const Move& m = moves[done];
    (void)::renameat(rootFd, m.rel.c_str(), fresh, m.rel.c_str());
    if (m.replaces) (void)::renameat(old, stash(done).c_str(), rootFd, m.rel.c_str());
  }
  return result;
}

struct Target {
  std::string path;  // absolute
  Fd fd;
};

Result<Target> openTarget(const std::string& folder) {
  auto abs = paths::absolute(folder);
  if (!abs) return fail(abs.error());
  if (auto m = files::makeDirs(*abs, 0755); !m) return fail(m.error());
  auto fd = files::openFolder(*abs);
  if (!fd) return fail(fd.error());
  return Target{*abs, std::move(*fd)};
}

}  // namespace

Status unzipInto(const std::string& archivePath, const std::string& folder) {
  std::unique_ptr<::archive, int (*)(::archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return fail("read archive: out of memory");
  // The central directory is read first, so a truncated archive fails before anything is written.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(readerError(a.get()));
  auto target = openTarget(folder);
  if (!target) return fail(target.error());
  auto staging = Staging::make(target->fd.get());
  if (!staging) return fail(staging.error());
  if (auto st = stageArchive(a.get(), target->path, **staging); !st) return st;
  return apply(target->fd.get(), **staging);
}

Status restoreTree(const std::string& source, const std::string& folder) {
  if (auto src = files::openFolder(source); !src) return fail(src.error());
  auto target = openTarget(folder);
  if (!target) return fail(target.error());
  auto staging = Staging::make(target->fd.get());
  if (!staging) return fail(staging.error());
  const std::string stagedNew = paths::join(target->path, (*staging)->name(), "new");
  if (auto copied = copyTree(source, stagedNew); !copied) return fail(copied.error());
  return apply(target->fd.get(), **staging);
}

}  // namespace mavol::archive
