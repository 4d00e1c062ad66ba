#include "archive/staging.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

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
  bool replaces = false;  // what stood there waits in "old" under the move's position
};

constexpr const char* kJournal = "journal";
constexpr std::string_view kJournalMark = "mavol-move";
// A journal names every move of one work; this bounds what a damaged one makes us read.
constexpr size_t kJournalMax = size_t{1} << 30;

std::atomic<MoveHook> moveHook{nullptr};

void reached(size_t renamesDone) {
  if (auto hook = moveHook.load()) hook(renamesDone);
}

std::string_view workName(Work w) {
  switch (w) {
    case Work::Restore: return "restore";
    case Work::Rollback: return "rollback";
    case Work::Install: return "install";
  }
  return "restore";
}

// The journal: NUL-ended records, since a name may hold any byte but NUL: the mark, the kind of
// work, then one record a move, "r" (it replaces) or "n" before its path. The stash of a move in
// "old" is named by its position.
std::string encodeJournal(Work work, const std::vector<Move>& moves) {
  std::string out;
  for (std::string_view part : {kJournalMark, workName(work)}) {
    out += part;
    out += '\0';
  }
  for (const auto& m : moves) {
    out += m.replaces ? 'r' : 'n';
    out += m.rel;
    out += '\0';
  }
  return out;
}

struct Journal {
  Work work = Work::Restore;
  std::vector<Move> moves;
};

std::optional<Journal> decodeJournal(std::string_view text) {
  if (text.empty() || text.back() != '\0') return std::nullopt;
  std::vector<std::string_view> records;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    records.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (records.size() < 2 || records[0] != kJournalMark) return std::nullopt;
  Journal j;
  if (records[1] == "rollback") j.work = Work::Rollback;
  else if (records[1] == "install") j.work = Work::Install;
  else if (records[1] != "restore") return std::nullopt;
  for (size_t i = 2; i < records.size(); ++i) {
    const std::string_view r = records[i];
    if (r.size() < 2 || (r[0] != 'r' && r[0] != 'n')) return std::nullopt;
    j.moves.push_back({std::string(r.substr(1)), r[0] == 'r'});
  }
  return j;
}

// Puts back the moves, last first, from whatever point they were cut at: a move whose staged
// entry is still in "new" was not made (or was put back already), so only its stash, if there is
// one, goes back; a made one goes back to "new" and its stash into place. It can be cut and run
// again. Returns the first error; the moves after it are put back all the same.
Status putBack(int rootFd, int fresh, int old, const std::vector<Move>& moves) {
  Status result = ok();
  auto note = [&](std::string_view op, const std::string& rel, int err) {
    if (result) result = fail(files::errnoText(op, rel, err));
  };
  for (size_t i = moves.size(); i-- > 0;) {
    const Move& m = moves[i];
    struct stat st;
    if (::fstatat(fresh, m.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        note("lstat", m.rel, errno);
        continue;
      }
      if (::renameat(rootFd, m.rel.c_str(), fresh, m.rel.c_str()) != 0 && errno != ENOENT) {
        note("rename", m.rel, errno);
        continue;
      }
    }
    const std::string stash = std::to_string(i);
    if (m.replaces && ::renameat(old, stash.c_str(), rootFd, m.rel.c_str()) != 0 && errno != ENOENT)
      note("rename", m.rel, errno);
  }
  return result;
}

// Once the folder is of one state: flushes it (the renames) and removes the journal, after which
// what is left of the staging folder top may simply go.
Status retire(int rootFd, int top, std::string_view shown) {
  if (auto st = files::syncFileSystem(rootFd, shown); !st) return st;
  if (::unlinkat(top, kJournal, 0) != 0 && errno != ENOENT)
    return fail(files::errnoText("remove", std::string(shown) + "/" + kJournal, errno));
  return files::syncFolder(top, shown);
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

Error notPutBack(const Settled& s) {
  return Error(fmt::format("an earlier {} was cut short and its files could not be put back: {}",
                           workName(s.work), s.outcome ? "" : s.outcome.error().message));
}

void setMoveHook(MoveHook hook) { moveHook = hook; }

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

std::vector<Settled> settleLeft(int rootFd) {
  std::vector<Settled> out;
  int listFd = ::dup(rootFd);
  if (listFd < 0) return out;
  auto names = files::folderNames(listFd, ".");
  if (!names) return out;
  for (const auto& n : *names) {
    struct stat st;
    if (!isStagingName(n) || ::fstatat(rootFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    auto top = files::openFolderNoFollow(rootFd, n, false);
    if (!top) continue;
    auto text = files::readBeneath(top->get(), kJournal, kJournalMax);
    if (text && !*text) {  // cut before its move began
      (void)files::removeBeneath(rootFd, n);
      continue;
    }
    std::optional<Journal> journal;
    if (text) journal = decodeJournal(**text);
    if (!journal) {
      out.push_back({Work::Restore, fail(text ? "unreadable move journal in " + n : text.error().message)});
      continue;
    }
    auto fresh = files::openFolderNoFollow(top->get(), "new", false);
    auto old = files::openFolderNoFollow(top->get(), "old", false);
    Status settled = !fresh ? fail(fresh.error()) : !old ? fail(old.error()) : ok();
    if (settled) settled = putBack(rootFd, fresh->get(), old->get(), journal->moves);
    if (settled) settled = retire(rootFd, top->get(), n);
    out.push_back({journal->work, settled});
    if (settled) (void)files::removeBeneath(rootFd, n);
  }
  return out;
}

std::vector<Settled> settleLeftStaging(const std::string& folder) {
  auto root = files::openFolder(folder);
  if (!root) return {};
  return settleLeft(root->get());
}

Result<std::unique_ptr<Staging>> Staging::make(int rootFd, Work work, MoveGate* gate) {
  const auto left = settleLeft(rootFd);
  for (const auto& s : left)
    if (gate && gate->onSettled) gate->onSettled(rootFd, s);
  for (const auto& s : left)
    if (!s.outcome) return fail(notPutBack(s));
  auto s = std::unique_ptr<Staging>(new Staging(rootFd, work, gate));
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
  s->topFd_ = std::move(*top);
  s->newFd_ = std::move(*fresh);
  s->oldFd_ = std::move(*old);
  return s;
}

Staging::~Staging() {
  topFd_ = Fd();
  newFd_ = Fd();
  oldFd_ = Fd();
  if (!name_.empty() && !keep_) (void)files::removeBeneath(rootFd_, name_);
}

Status Staging::apply(const std::vector<std::string>& links) {
  std::vector<Move> moves;
  if (auto st = plan(newFd_.get(), rootFd_, "", moves); !st) return st;
  if (auto st = checkLinks(newFd_.get(), rootFd_, links); !st) return st;
  // The staged files are on disk before they replace anything: one flush for the whole tree.
  if (auto st = files::syncFileSystem(newFd_.get(), name_); !st) return st;
  std::optional<MoveGate::Pass> pass;
  if (gate_) {
    auto entered = gate_->enter();
    if (!entered) return fail(entered.error());
    pass.emplace(std::move(*entered));
  }
  if (auto st = files::writeAtomicAt(topFd_.get(), kJournal, encodeJournal(work_, moves), 0600); !st)
    return st;
  reached(0);

  const int fresh = newFd_.get(), old = oldFd_.get();
  size_t renames = 0;
  Status result = ok();
  for (size_t i = 0; i < moves.size() && result; ++i) {
    const Move& m = moves[i];
    if (m.replaces) {
      if (::renameat(rootFd_, m.rel.c_str(), old, std::to_string(i).c_str()) != 0) {
        result = fail(files::errnoText("rename", m.rel, errno));
        break;
      }
      reached(++renames);
    }
    if (::renameat(fresh, m.rel.c_str(), rootFd_, m.rel.c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      break;
    }
    reached(++renames);
  }
  if (result) result = retire(rootFd_, topFd_.get(), name_);
  if (result) return result;
  // Failed: back as it was, unless that fails too, when the staging folder stays for the next
  // work on the folder (or the start-up pass) to try again.
  Status back = putBack(rootFd_, fresh, old, moves);
  if (back) back = retire(rootFd_, topFd_.get(), name_);
  if (!back) {
    keep_ = true;
    return fail(result.error().message + "; what was moved could not be put back: " + back.error().message);
  }
  return result;
}

}  // namespace mavol::archive
