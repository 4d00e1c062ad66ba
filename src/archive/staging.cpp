#include "archive/staging.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

struct Move {
  std::string rel;
  bool replaces = false;
};

// Decides every move before any is made: a staged folder whose target is missing moves whole, one
// whose target is a folder is merged, anything else replaces its target. A link on the way, or a
// folder where a file goes, refuses the move here, while nothing has changed yet.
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

// Whether rel is a link once the staged tree is in place: what is staged there replaces what the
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
// through a link either, one staged beside it or one the folder holds, so that none can reach
// past the folder, whatever order they were made in.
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

}  // namespace

void Staging::removeLeft(int rootFd) {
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

void removeLeftStaging(const std::string& folder) {
  if (auto root = files::openFolder(folder)) Staging::removeLeft(root->get());
}

Result<std::unique_ptr<Staging>> Staging::make(int rootFd) {
  removeLeft(rootFd);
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
  s->newFd_ = std::move(*fresh);
  s->oldFd_ = std::move(*old);
  return s;
}

Staging::~Staging() {
  newFd_ = Fd();
  oldFd_ = Fd();
  if (!name_.empty()) (void)files::removeBeneath(rootFd_, name_);
}

Status Staging::apply(const std::vector<std::string>& links) {
  std::vector<Move> moves;
  if (auto st = plan(newFd_.get(), rootFd_, "", moves); !st) return st;
  if (auto st = checkLinks(newFd_.get(), rootFd_, links); !st) return st;
  const int fresh = newFd_.get(), old = oldFd_.get();
  auto stash = [](size_t i) { return std::to_string(i); };
  size_t done = 0;
  Status result = ok();
  for (; done < moves.size(); ++done) {
    const Move& m = moves[done];
    if (m.replaces && ::renameat(rootFd_, m.rel.c_str(), old, stash(done).c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      break;
    }
    if (::renameat(fresh, m.rel.c_str(), rootFd_, m.rel.c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      if (m.replaces) (void)::renameat(old, stash(done).c_str(), rootFd_, m.rel.c_str());
      break;
    }
  }
  if (result) return result;
  while (done-- > 0) {
    const Move& m = moves[done];
    (void)::renameat(rootFd_, m.rel.c_str(), fresh, m.rel.c_str());
    if (m.replaces) (void)::renameat(old, stash(done).c_str(), rootFd_, m.rel.c_str());
  }
  return result;
}

}  // namespace mavol::archive
