#include "archive/staging.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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

// In the records folder, for a record <id>: "<id>.lock", held by its Staging for its whole life
// and never renamed, so that a rewrite of the record never drops the lock; "<id>.move", the
// record, rewritten whole at each change of state. A lock file is made under "<id>.locking" and
// takes its name already locked.
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kLockingSuffix = ".locking";
constexpr std::string_view kRecordSuffix = ".move";
constexpr std::string_view kRecordMark = "mavol-move";
// A record names every move of one work: this bounds what reading one costs, however damaged.
constexpr size_t kRecordMax = size_t{1} << 30;

// What a record says of its move: made (no rename yet), moving (the moves may be under way) and
// done (every move is in place, or put back).
constexpr std::string_view kMade = "made", kMoving = "moving", kDone = "done";

std::atomic<MoveHook> moveHook{nullptr};

void reached(size_t renamesDone) {
  if (auto hook = moveHook.load()) hook(renamesDone);
}

// NUL-ended fields, since a name may hold any byte but NUL: the mark, the folder's device and
// inode, its path, the staging folder's name, the kind of work (the head), then the state and, for
// a move under way, one field a move, "r" (it replaces) or "n" before its path. The stash of a
// move in "old" is named by its position.
std::string encodeHead(const struct stat& folder, const std::string& path, const std::string& staging, Work work) {
  const std::string fields[] = {std::string(kRecordMark), std::to_string(folder.st_dev),
                                std::to_string(folder.st_ino), path, staging, std::string(workName(work))};
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

std::string encodeMoves(const std::vector<Move>& moves) {
  std::string out;
  for (const auto& m : moves) {
    out += m.replaces ? 'r' : 'n';
    out += m.rel;
    out += '\0';
  }
  return out;
}

std::string recordText(std::string_view head, std::string_view state, std::string_view moves = {}) {
  std::string out(head);
  out += state;
  out += '\0';
  out += moves;
  return out;
}

struct Record {
  uint64_t dev = 0, ino = 0;
  std::string folder, staging;
  Work work = Work::Restore;
  std::string head, state;
  std::vector<Move> moves;
};

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<Record> decodeRecord(std::string_view text) {
  if (text.empty() || text.back() != '\0') return std::nullopt;
  std::vector<std::string_view> fields;
  size_t headEnd = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
    if (fields.size() == 6) headEnd = at;
  }
  if (fields.size() < 7 || fields[0] != kRecordMark) return std::nullopt;
  Record r;
  auto dev = number(fields[1]), ino = number(fields[2]);
  if (!dev || !ino) return std::nullopt;
  r.dev = *dev;
  r.ino = *ino;
  r.folder = fields[3];
  r.staging = fields[4];
  if (fields[5] == "rollback") r.work = Work::Rollback;
  else if (fields[5] == "install") r.work = Work::Install;
  else if (fields[5] != "restore") return std::nullopt;
  r.head = text.substr(0, headEnd);
  r.state = fields[6];
  if (r.state != kMade && r.state != kMoving && r.state != kDone) return std::nullopt;
  for (size_t i = 7; i < fields.size(); ++i) {
    const std::string_view m = fields[i];
    if (m.empty() || (m[0] != 'r' && m[0] != 'n')) return std::nullopt;
    r.moves.push_back({std::string(m.substr(1)), m[0] == 'r'});
  }
  return r;
}

// A path a move may name: relative, with no empty, "." or ".." step and no NUL.
bool isPlainRel(std::string_view rel) {
  if (rel.empty()) return false;
  for (const auto& part : split(rel, "/"))
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
  return true;
}

// The folder holding rel beneath dirFd, reached through no link.
Result<Fd> parentOf(int dirFd, const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return Fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  return files::openFolderNoFollow(dirFd, rel.substr(0, slash), false);
}

// Puts back the moves, last first, from whatever point they were cut at: a move whose staged
// entry is still in "new" was not made (or was put back already), so only its stash, if there is
// one, goes back; a made one goes back to "new" and its stash into place. Every rename is made
// beneath its folder, and a link on the way is never passed. It can be cut and run again.
// Returns the first error; the moves after it are put back all the same.
Status putBack(int rootFd, int fresh, int old, const std::vector<Move>& moves,
               const std::function<void()>& movedBack = {}) {
  Status result = ok();
  auto note = [&](Error e) {
    if (result) result = fail(std::move(e));
  };
  size_t renames = 0;
  for (size_t i = moves.size(); i-- > 0;) {
    if (movedBack && i + 1 < moves.size()) movedBack();
    const Move& m = moves[i];
    const std::string base = paths::baseName(m.rel), stash = std::to_string(i);
    // A folder on the way that is gone holds nothing to put back; any other failure stops here.
    auto inRoot = parentOf(rootFd, m.rel);
    auto inNew = parentOf(fresh, m.rel);
    if (!inRoot && !inRoot.error().is(ErrorKind::NotFound)) {
      note(inRoot.error());
      continue;
    }
    if (!inNew && !inNew.error().is(ErrorKind::NotFound)) {
      note(inNew.error());
      continue;
    }
    struct stat st;
    if (inNew && inRoot && ::fstatat(inNew->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        note(files::errnoText("lstat", m.rel, errno));
        continue;
      }
      if (::renameat(inRoot->get(), base.c_str(), inNew->get(), base.c_str()) == 0) reached(++renames);
      else if (errno != ENOENT) {
        note(files::errnoText("rename", m.rel, errno));
        continue;
      }
    }
    if (!m.replaces) continue;
    if (!inRoot) {
      if (::fstatat(old, stash.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) note(files::errnoText("rename", m.rel, ENOENT));
      continue;
    }
    if (::renameat(old, stash.c_str(), inRoot->get(), base.c_str()) == 0) reached(++renames);
    else if (errno != ENOENT) note(files::errnoText("rename", m.rel, errno));
  }
  if (movedBack && !moves.empty()) movedBack();
  return result;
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

std::string_view workName(Work w) {
  switch (w) {
    case Work::Restore: return "restore";
    case Work::Rollback: return "rollback";
    case Work::Install: return "install";
  }
  return "restore";
}

Error notPutBack(const Settled& s) {
  if (s.unreached)
    return Error(fmt::format(
        "an earlier {} was cut short and its folder \"{}\" is not there now: mount the disk, or put the "
        "folder back, then try again",
        workName(s.work), s.folder));
  return Error(fmt::format(
      "an earlier {} was cut short and its files could not be put back: {}. The files it replaced are in "
      "\"{}\": put them back or remove that folder, then try again",
      workName(s.work), s.outcome ? "" : s.outcome.error().message, s.kept));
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

struct MoveRecords::Found {
  std::string id;
  Record rec;
};

namespace {

// Whether the folder at `a` and the one at `b` are the same, or one lies inside the other: by
// their paths as written, or by the folders they reach now.
bool overlaps(const std::string& a, const std::string& b) {
  const std::string ca = paths::clean(a), cb = paths::clean(b);
  if (ca == cb || paths::isStrictlyInside(ca, cb) || paths::isStrictlyInside(cb, ca)) return true;
  return files::folderOverlap(a, b) != files::FolderOverlap::None;
}

bool sameFolder(const std::string& a, const std::string& b) {
  return paths::clean(a) == paths::clean(b) || files::folderOverlap(a, b) == files::FolderOverlap::Same;
}

// Whether the folder rootFd, opened by the path its record names, is the one the record was made
// for. Its inode and the staging folder with its random name found in it tell; the device number
// does not, since it can change at any reboot, so it stands in only once the staging folder is gone.
bool isRecordedFolder(int rootFd, const Record& rec) {
  struct stat at, top;
  if (::fstat(rootFd, &at) != 0 || at.st_ino != rec.ino) return false;
  if (::fstatat(rootFd, rec.staging.c_str(), &top, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(top.st_mode);
  return errno == ENOENT && at.st_dev == rec.dev;
}

}  // namespace

Status MoveRecords::open(const std::string& recordsFolder) {
  if (auto m = files::makeDirs(recordsFolder, 0700); !m) return m;
  auto fd = files::openFolder(recordsFolder);
  if (!fd) return fail(fd.error());
  dir_ = std::move(*fd);
  path_ = recordsFolder;
  return ok();
}

// The records of the folder at *path, of folders inside it and of one holding it (every record,
// with none), each decoded before its lock is looked at; those a live Staging holds are left out.
// Its lock is only asked about: a settle never takes one, so a busy lock is a live Staging's.
// With `all` (the start-up pass, alone), what cut writes and lock files left goes.
auto MoveRecords::read(const std::string* path, bool all) -> std::vector<Found> {
  std::vector<Found> out;
  if (!dir_) return out;
  const int dir = dir_.get();
  // Opened anew: a duplicate would share its reading position with every earlier listing.
  auto names = files::folderNames(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path_);
  if (!names) return out;
  auto live = [&](const std::string& id) {
    const std::string lockName = id + std::string(kLockSuffix);
    Fd lock(::openat(dir, lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock) return false;
    // A file system that refuses locks has one copy on it, whose live work holds a claim.
    return files::lockedByOther(lock.get(), lockName).value_or(false);
  };
  for (const auto& name : *names) {
    if (all && (files::isTempName(name) || name.ends_with(kLockingSuffix))) {
      (void)::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (all && name.ends_with(kLockSuffix)) {
      // Ended before its record was made, so before its staging folder.
      const std::string id = name.substr(0, name.size() - kLockSuffix.size());
      struct stat st;
      if (::fstatat(dir, (id + std::string(kRecordSuffix)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT && !live(id))
        (void)::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (!name.ends_with(kRecordSuffix) || files::isTempName(name)) continue;
    auto text = files::readBeneath(dir, name, kRecordMax);
    if (!text || !*text) continue;
    auto rec = decodeRecord(**text);
    if (!rec) continue;  // not one this program wrote: left as it is
    if (path && !overlaps(rec->folder, *path)) continue;
    std::string id = name.substr(0, name.size() - kRecordSuffix.size());
    if (live(id)) continue;
    out.push_back({std::move(id), std::move(*rec)});
  }
  return out;
}

void MoveRecords::drop(const std::string& id) {
  const int dir = dir_.get();
  (void)::unlinkat(dir, (id + std::string(kRecordSuffix)).c_str(), 0);
  (void)::unlinkat(dir, (id + std::string(kLockSuffix)).c_str(), 0);
  (void)files::syncFolder(dir, path_);
}

// Not in turn with the settles: what asks while one runs is told, at once, of the records it has
// still to settle (the claim it holds then refuses the asker), and waits for none.
auto MoveRecords::pendingFor(const std::string& path) -> std::optional<Pending> {
  auto found = read(&path, false);
  if (found.empty()) return std::nullopt;
  Pending out{found.front().rec.work, path};
  for (const auto& f : found)
    if (paths::isStrictlyInside(f.rec.folder, out.scope)) out.scope = f.rec.folder;
  return out;
}

std::vector<Settled> MoveRecords::settleFor(const std::string& path, const SettleProgress& progress) {
  std::lock_guard lock(mu_);
  return settle(read(&path, false), progress);
}

std::vector<Settled> MoveRecords::settleAll() {
  std::lock_guard lock(mu_);
  return settle(read(nullptr, true));
}

void MoveRecords::dropFor(const std::string& path) {
  std::lock_guard lock(mu_);
  for (const auto& f : read(&path, false))
    if (sameFolder(f.rec.folder, path)) drop(f.id);
}

std::vector<Settled> MoveRecords::settle(std::vector<Found> found, const SettleProgress& progress) {
  std::vector<Settled> out;
  const int dir = dir_.get();
  size_t total = 0, done = 0;
  for (const auto& f : found)
    if (f.rec.state == kMoving) total += f.rec.moves.size();
  const std::function<void()> movedBack = [&] {
    if (progress) progress(++done, total);
  };
  for (auto& [id, rec] : found) {
    const std::string recordName = id + std::string(kRecordSuffix);
    Settled s{rec.work, rec.folder, ok(), paths::join(rec.folder, rec.staging)};
    auto keep = [&](Error e) {
      s.outcome = fail(std::move(e));
      out.push_back(std::move(s));
    };
    if (!isStagingName(rec.staging) || !isPlainRel(rec.staging)) {
      keep(Error("the move record names " + quote(rec.staging) + ", which is no staging folder"));
      continue;
    }
    if (auto bad = std::find_if(rec.moves.begin(), rec.moves.end(), [](const Move& m) { return !isPlainRel(m.rel); });
        bad != rec.moves.end()) {
      keep(Error("the move record names " + quote(bad->rel) + ", which leaves the folder"));
      continue;
    }
    // Absent, or another folder at its path (a mount point without its disk): the record waits.
    auto opened = files::openFolder(rec.folder);
    if (!opened || !isRecordedFolder(opened->get(), rec)) {
      s.unreached = true;
      s.kept.clear();
      keep(Error("its folder " + quote(rec.folder) + " is not there"));
      continue;
    }
    const int root = opened->get();
    struct stat top;
    if (::fstatat(root, rec.staging.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) drop(id);  // removed already, by this work or by hand
      else if (rec.state == kMoving) keep(files::errnoText("lstat", s.kept, errno));
      continue;
    }
    if (rec.state != kMoving) {
      // Cut before its first rename or after its last: only the staging folder goes, if it is one.
      if (!S_ISDIR(top.st_mode) || files::removeBeneath(root, rec.staging)) drop(id);
      continue;
    }
    auto topFd = files::openFolderNoFollow(root, rec.staging, false);
    if (!topFd) {
      keep(topFd.error());
      continue;
    }
    auto fresh = files::openFolderNoFollow(topFd->get(), "new", false);
    auto old = files::openFolderNoFollow(topFd->get(), "old", false);
    Status settled = !fresh ? fail(fresh.error()) : !old ? fail(old.error()) : ok();
    if (settled) settled = putBack(root, fresh->get(), old->get(), rec.moves, movedBack);
    if (settled) settled = files::syncFileSystem(root, rec.staging);
    if (settled) settled = files::writeAtomicAt(dir, recordName, recordText(rec.head, kDone), 0600);
    if (!settled) {
      keep(settled.error());
      continue;
    }
    s.kept.clear();
    out.push_back(std::move(s));
    fresh = Fd();
    old = Fd();
    topFd = Fd();
    if (files::removeBeneath(root, rec.staging)) drop(id);
  }
  return out;
}

Result<std::unique_ptr<Staging>> Staging::make(int rootFd, const std::string& folder, Work work,
                                               MoveGate& gate) {
  if (!gate.records.isOpen()) return fail("the records of moves into place are not open");
  for (const auto& s : gate.records.settleFor(folder))
    if (!s.outcome) return fail(notPutBack(s));
  struct stat at;
  if (::fstat(rootFd, &at) != 0) return fail(files::errnoText("stat", folder, errno));
  auto s = std::unique_ptr<Staging>(new Staging(rootFd, work, gate));
  if (!s->root_) return fail(files::errnoText("open", folder, errno));
  s->folder_ = folder;
  const int dir = gate.records.dir_.get();
  // The lock file takes its name already locked, so that no settle sees it free while this lives.
  for (int attempt = 0;; ++attempt) {
    unsigned char tail[6];
    if (::getrandom(tail, sizeof tail, 0) != static_cast<ssize_t>(sizeof tail))
      return fail(files::errnoText("getrandom", "", errno));
    std::string id;
    for (unsigned char c : tail) id += fmt::format("{:02x}", c);
    const std::string locking = id + std::string(kLockingSuffix);
    Fd lock(::openat(dir, locking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
      if (errno != EEXIST || attempt > 16) return fail(files::errnoText("create", locking, errno));
      continue;
    }
    auto locked = files::tryLockExclusive(lock.get(), locking);
    // A file system that refuses locks has this copy alone on it: the claims keep settles off.
    if (!locked && locked.error().is(ErrorKind::Unsupported)) locked = true;
    const std::string lockName = id + std::string(kLockSuffix);
    if (!locked || !*locked || ::renameat(dir, locking.c_str(), dir, lockName.c_str()) != 0) {
      const int err = errno;
      (void)::unlinkat(dir, locking.c_str(), 0);
      if (!locked) return fail(locked.error());
      return fail(files::errnoText(*locked ? "rename" : "lock", locking, err));
    }
    s->id_ = id;
    s->lock_ = std::move(lock);
    s->name_ = std::string(kStagingPrefix) + id;
    break;
  }
  s->head_ = encodeHead(at, folder, s->name_, work);
  // Durable before the staging folder exists: a staging folder without a record is not ours.
  if (auto st = s->write(kMade, {}); !st) return fail(st.error());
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

Status Staging::write(std::string_view state, std::string_view moves, std::optional<Error>* unsynced) {
  const std::string text = recordText(head_, state, moves);
  return files::writeAtomicAt(
      gate_.records.dir_.get(), id_ + std::string(kRecordSuffix),
      [&](int fd) { return files::writeAll(fd, text, id_); }, 0600, unsynced);
}

Staging::~Staging() {
  topFd_ = Fd();
  newFd_ = Fd();
  oldFd_ = Fd();
  // A staging folder that cannot be removed keeps its record, so that a later settle tries again.
  if (!id_.empty() && !keep_ && files::removeBeneath(rootFd_, name_)) {
    const int dir = gate_.records.dir_.get();
    (void)::unlinkat(dir, (id_ + std::string(kRecordSuffix)).c_str(), 0);
    (void)::unlinkat(dir, (id_ + std::string(kLockSuffix)).c_str(), 0);
  }
  lock_ = Fd();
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
  if (auto st = write(kMoving, encodeMoves(moves)); !st) return fail(st.error());
  reached(0);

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
      reached(++renames);
    }
    if (::renameat(inNew.get(), base.c_str(), inRoot.get(), base.c_str()) != 0) {
      result = fail(files::errnoText("rename", m.rel, errno));
      break;
    }
    reached(++renames);
  }
  inRoot = Fd();
  inNew = Fd();
  // Done once the renames are on disk and the record says so; from there on it stays done.
  std::optional<Error> unsynced;
  if (result) result = files::syncFileSystem(rootFd_, name_);
  if (result) result = write(kDone, {}, &unsynced);
  if (result) return unsynced;
  // Failed: back as it was, unless that fails too, when the staging folder and its record stay
  // for the next work on the folder (or the start-up pass) to try again.
  Status back = putBack(rootFd_, fresh, old, moves);
  if (back) back = files::syncFileSystem(rootFd_, name_);
  if (back) back = write(kDone, {});
  if (!back) {
    keep_ = true;
    return fail(result.error().message + "; what was moved could not be put back: " + back.error().message);
  }
  return fail(result.error());
}

}  // namespace mavol::archive
