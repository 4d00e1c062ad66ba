#include "archive/restore.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

Error unsafePath(std::string_view name) { return Error(fmt::format("unsafe path in archive: {}", name)); }
Error unsafeLink(std::string_view name) { return Error(fmt::format("unsafe link in archive: {}", name)); }

void removeStagingAt(int rootFd) {
  int listFd = ::dup(rootFd);
  if (listFd < 0) return;
  auto names = files::folderNames(listFd, ".");
  if (!names) return;
  for (const auto& n : *names) {
    struct stat st;
    if (isStagingName(n) && ::fstatat(rootFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      (void)files::removeBeneath(rootFd, n);
  }
}

// The staging folder: "new" holds what is restored, "old" what it replaced until the end.
// Removed with everything in it when the restore ends, whichever way.
class Staging {
 public:
  static Result<std::unique_ptr<Staging>> make(int rootFd) {
    // A crash's leftovers go first; only one restore of a folder runs at a time.
    removeStagingAt(rootFd);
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

// Stages every entry of the archive; the links it makes are listed in links, to be checked once
// all of them are there.
Status stageArchive(::archive* a, Staging& staging, std::vector<std::string>& links) {
  Folders folders(staging.newFd.get());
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
      if (!isDownwardLink(target)) return fail(unsafeLink(name));
      (void)::unlinkat(*parent, base.c_str(), 0);
      if (::symlinkat(target.c_str(), *parent, base.c_str()) != 0)
        return fail(files::errnoText("symlink", *rel, errno));
      links.push_back(*rel);
      continue;
    }
    Fd out(::openat(*parent, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (!out) return fail(files::errnoText("open", *rel, errno));
    if (auto st = writeEntryData(a, entry, out.get(), *rel); !st) return st;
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

// Whether rel is a link once the restore is in place: what is staged there replaces what the
// folder holds, and below a staged file there is nothing.
Result<bool> linkOnceApplied(int stagedDir, int rootFd, const std::string& rel) {
  struct stat st;
  for (int dir : {stagedDir, rootFd}) {
    if (::fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISLNK(st.st_mode);
    if (errno == ENOTDIR) return false;
    if (errno != ENOENT) return fail(files::errnoText("lstat", rel, errno));
  }
  return false;
}

// Each staged link leads only down from its folder (checked as it was made); it must not pass
// through a link either, one made by this restore or one the folder holds, so that none can reach
// past the folder, whatever order the archive made them in.
Status checkLinks(int stagedDir, int rootFd, const std::vector<std::string>& links) {
  char buf[PATH_MAX];
  for (const auto& rel : links) {
    const ssize_t n = ::readlinkat(stagedDir, rel.c_str(), buf, sizeof buf);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) continue;  // replaced by a later entry
    if (n < 0) return fail(files::errnoText("readlink", rel, errno));
    if (static_cast<size_t>(n) >= sizeof buf) return fail(unsafeLink(rel));
    std::string at = rel.find('/') == std::string::npos ? "" : paths::dirName(rel);
    for (const auto& part : split(std::string_view(buf, static_cast<size_t>(n)), "/")) {
      if (part.empty() || part == ".") continue;
      at = at.empty() ? part : at + "/" + part;
      auto isLink = linkOnceApplied(stagedDir, rootFd, at);
      if (!isLink) return fail(isLink.error());
      if (*isLink) return fail(unsafeLink(rel));
    }
  }
  return ok();
}

// Moves the staged tree into place; on a failure every move made is taken back.
Status apply(int rootFd, Staging& staging, const std::vector<std::string>& links) {
  std::vector<Move> moves;
  if (auto st = plan(staging.newFd.get(), rootFd, "", moves); !st) return st;
  if (auto st = checkLinks(staging.newFd.get(), rootFd, links); !st) return st;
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
  auto a = openReader(archivePath, Format::Zip);
  if (!a) return fail(a.error());
  auto target = openTarget(folder);
  if (!target) return fail(target.error());
  if (auto st = checkRoom(archivePath, Format::Zip, target->path); !st) return st;
  auto staging = Staging::make(target->fd.get());
  if (!staging) return fail(staging.error());
  std::vector<std::string> links;
  if (auto st = stageArchive(a->get(), **staging, links); !st) return st;
  return apply(target->fd.get(), **staging, links);
}

Status restoreTree(const std::string& source, const std::string& folder) {
  if (auto src = files::openFolder(source); !src) return fail(src.error());
  auto target = openTarget(folder);
  if (!target) return fail(target.error());
  auto staging = Staging::make(target->fd.get());
  if (!staging) return fail(staging.error());
  const std::string stagedNew = paths::join(target->path, (*staging)->name(), "new");
  // A copy makes no links: a link in the source is taken as the file it leads to, or left out.
  if (auto copied = copyTree(source, stagedNew); !copied) return fail(copied.error());
  return apply(target->fd.get(), **staging, {});
}

void removeLeftStaging(const std::string& folder) {
  if (auto root = files::openFolder(folder)) removeStagingAt(root->get());
}

}  // namespace mavol::archive
