#include "archive/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

// The folder holding rel beneath dirFd, reached through no link.
Result<Fd> parentOf(int dirFd, const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return Fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  return files::openFolderNoFollow(dirFd, rel.substr(0, slash), false);
}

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

MoveGate::Pass::~Pass() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu_);
  if (--gate_->moving_ == 0) gate_->idle_.notify_all();
}

Result<MoveGate::Pass> MoveGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(std::string(kStopped));
  ++moving_;
  return Pass(this);
}

void MoveGate::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [&] { return moving_ == 0; });
}

bool MoveGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::unique_ptr<Staging>> Staging::make(int rootFd, const std::string& folder, Work work,
                                               MoveGate& gate) {
  if (!gate.records.isOpen()) return fail("the records of moves into place are not open");
  for (const auto& s : gate.records.settleFor(folder))
    if (!s.outcome) return fail(notPutBack(s));
  auto identity = files::folderIdentity(rootFd, folder);
  if (!identity) return fail(identity.error());
  auto s = std::unique_ptr<Staging>(new Staging(rootFd, work, gate));
  if (!s->root_) return fail(files::errnoText("open", folder, errno));
  s->folder_ = folder;
  // Durable before the staging folder exists: a staging folder without a record is not ours.
  auto record = gate.records.make(*identity, folder, work);
  if (!record) return fail(record.error());
  s->name_ = record->staging();
  s->record_.emplace(std::move(*record));
  auto top = makeFolderAt(rootFd, s->name_, s->name_);
  if (!top) return fail(top.error());
  auto fresh = makeFolderAt(top->get(), "new", s->name_);
  auto old = makeFolderAt(top->get(), "old", s->name_);
  if (!fresh) return fail(fresh.error());
  if (!old) return fail(old.error());
  s->topFd_ = std::move(*top);
  s->newFd_ = std::move(*fresh);
  s->oldFd_ = std::move(*old);
  return s;
}

Staging::~Staging() {
  topFd_ = Fd();
  newFd_ = Fd();
  oldFd_ = Fd();
  // Set aside, then removed in the background: the caller goes on at once. One that can be
  // neither set aside nor removed keeps its record, so that a later settle tries again.
  if (record_ && !keep_) {
    MoveRecord& record = *record_;
    (void)gate_.records.setAside(rootFd_, folder_, name_, record.id(), [&] { return record.drop(); });
  }
  record_.reset();
  pass_.reset();
}

Result<std::optional<Error>> Staging::apply(const std::vector<std::string>& links) {
  std::vector<Move> moves;
  if (auto st = plan(newFd_.get(), rootFd_, "", moves); !st) return fail(st.error());
  if (auto st = checkLinks(newFd_.get(), rootFd_, links); !st) return fail(st.error());
  // The staged files are on disk before they replace anything: one flush for the whole tree.
  if (auto st = files::syncFileSystem(newFd_.get(), name_); !st) return fail(st.error());
  if (!pass_) {
    auto entered = gate_.enter();
    if (!entered) return fail(entered.error());
    pass_.emplace(std::move(*entered));
  }
  if (auto st = record_->write(MoveState::Moving, moves); !st) return fail(st.error());
  reachedRenames(0);

  const int fresh = newFd_.get(), old = oldFd_.get();
  size_t renames = 0;
  Status result = ok();
  // Each rename is made from the folders that hold its entry, reached through no link: one swapped
  // in on the way after the plan fails the move, which is then put back. Consecutive moves mostly
  // share their folders, which are opened once for them.
  std::string at = "\x01";
  Fd inRoot, inNew;
  for (size_t i = 0; i < moves.size() && result; ++i) {
    const Move& m = moves[i];
    const size_t slash = m.rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : m.rel.substr(0, slash);
    if (parent != at) {
      auto r = parentOf(rootFd_, m.rel);
      auto n = parentOf(fresh, m.rel);
      if (!r || !n) {
        result = fail(!r ? r.error() : n.error());
        break;
      }
      inRoot = std::move(*r);
      inNew = std::move(*n);
      at = parent;
    }
    const std::string base = paths::baseName(m.rel);
    if (m.replaces) {
      if (::renameat(inRoot.get(), base.c_str(), old, std::to_string(i).c_str()) != 0) {
        result = fail(files::errnoText("rename", m.rel, errno));
        break;
      }
      reachedRenames(++renames);
    }
    if (::renameat(inNew.get(), base.c_str(), inRoot.get(), base.c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      break;
    }
    reachedRenames(++renames);
  }
  inRoot = Fd();
  inNew = Fd();
  // Done once the renames are on disk and the record says so; from there on it stays done.
  std::optional<Error> unsynced;
  if (result) result = files::syncFileSystem(rootFd_, name_);
  if (result) result = record_->write(MoveState::Done, {}, &unsynced);
  if (result) return unsynced;
  // Failed: back as it was, unless that fails too, when the staging folder and its record stay
  // for the next work on the folder (or the start-up pass) to try again.
  Status back = putBack(rootFd_, fresh, old, moves);
  if (back) back = files::syncFileSystem(rootFd_, name_);
  if (back) back = record_->write(MoveState::Done);
  if (!back) {
    keep_ = true;
    return fail(result.error().message + "; what was moved could not be put back: " + back.error().message);
  }
  return fail(result.error());
}

}  // namespace mavol::archive
