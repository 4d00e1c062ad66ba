#include "archive/move_records.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

// In the records folder, for a record <id>: "<id>.lock" and "<id>.move" (move_records.hpp). A
// lock file is made under "<id>.locking" and takes its name already locked.
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kLockingSuffix = ".locking";
constexpr std::string_view kRecordSuffix = ".move";
// Records of this version keep the folder's file system id and inode; those of the earlier one
// (kEarlierRecordMark) its device number and inode.
constexpr std::string_view kRecordMark = "mavol-move2";
constexpr std::string_view kEarlierRecordMark = "mavol-move";
// A record names every move of one work: this bounds what reading one costs, however damaged.
constexpr size_t kRecordMax = size_t{1} << 30;
// What a listing reads of a record: its head names a folder of at most a path's length.
constexpr off_t kRecordHeadMax = 64 << 10;

constexpr std::string_view kMade = "made", kMoving = "moving", kDone = "done";

std::string_view stateName(MoveState s) {
  switch (s) {
    case MoveState::Made: return kMade;
    case MoveState::Moving: return kMoving;
    case MoveState::Done: return kDone;
  }
  return kMade;
}

std::atomic<MoveHook> moveHook{nullptr};
std::atomic<RemovalHook> removalHook{nullptr};

// The kind of the deletes' records that name what works into place leave.
constexpr std::string_view kRemovalKind = "staging";
// Where those records are: the deletes' folder, beside the records folder.
constexpr std::string_view kRemovalsFolder = "deleting";

// The number a set-aside carries for the record of its work: its random id, read as hex.
int64_t removalId(std::string_view id) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v, 16);
  if (ec != std::errc() || end != id.data() + id.size() || id.size() > 12) return 0;
  return static_cast<int64_t>(v);
}

// Whether the staging folder name in the folder rootFd still holds what its moves took out of
// place again: the work was put back. Once every file is in place, "new" holds at most the folders
// that were merged, emptied.
bool stagedLeft(int rootFd, const std::string& name) {
  auto fresh = files::openFolderNoFollow(rootFd, name + "/new", false);
  if (!fresh) return false;
  bool left = false;
  // The first entry that is no folder ends the walk.
  (void)walk(
      fresh->get(), name,
      [&](const WalkEntry& e) -> Result<bool> {
        if (S_ISDIR(e.st.st_mode)) return true;
        left = true;
        return fail("found");
      },
      true);
  return left;
}

// NUL-ended fields, since a name may hold any byte but NUL: the mark, the folder's identity
// ("<fsid>:<ino>"), its path, the staging folder's name, the kind of work (the head), then the
// state and, for a move under way, one field a move, "r" (it replaces) or "n" before its path. The
// stash of a move in "old" is named by its position. An earlier record's head holds the device
// number and the inode in two fields in place of the identity.
std::string encodeHead(const files::FolderIdentity& identity, const std::string& path, const std::string& staging,
                       Work work) {
  const std::string fields[] = {std::string(kRecordMark), files::identityText(identity), path, staging,
                                std::string(workName(work))};
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

std::string recordText(std::string_view head, std::string_view state, const std::vector<Move>& moves = {}) {
  std::string out(head);
  out += state;
  out += '\0';
  for (const auto& m : moves) {
    out += m.replaces ? 'r' : 'n';
    out += m.rel;
    out += '\0';
  }
  return out;
}

struct Record {
  // The folder's identity; none in an earlier record, whose device number is not kept.
  std::optional<files::FolderIdentity> identity;
  uint64_t ino = 0;
  std::string folder, staging;
  Work work = Work::Restore;
  std::string head, state;
  std::vector<Move> moves;
};

std::optional<Record> decodeRecord(std::string_view text) {
  if (text.empty() || text.back() != '\0') return std::nullopt;
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  Record r;
  size_t next = 0;  // the first field after the identity
  if (!fields.empty() && fields[0] == kRecordMark && fields.size() >= 6) {
    auto identity = files::parseIdentity(fields[1]);
    if (!identity) return std::nullopt;
    r.identity = identity;
    r.ino = identity->ino;
    next = 2;
  } else if (!fields.empty() && fields[0] == kEarlierRecordMark && fields.size() >= 7) {
    auto dev = parseNumber<uint64_t>(fields[1]), ino = parseNumber<uint64_t>(fields[2]);
    if (!dev || !ino) return std::nullopt;
    r.ino = *ino;
    next = 3;
  } else {
    return std::nullopt;
  }
  r.folder = fields[next];
  r.staging = fields[next + 1];
  const std::string_view work = fields[next + 2];
  if (work == "rollback") r.work = Work::Rollback;
  else if (work == "install") r.work = Work::Install;
  else if (work != "restore") return std::nullopt;
  size_t headSize = 0;
  for (size_t i = 0; i <= next + 2; ++i) headSize += fields[i].size() + 1;
  r.head = text.substr(0, headSize);
  r.state = fields[next + 3];
  if (r.state != kMade && r.state != kMoving && r.state != kDone) return std::nullopt;
  for (size_t i = next + 4; i < fields.size(); ++i) {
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

// Whether the folder at `a` and the one at `b` are the same, or one lies inside the other: by
// their paths as written, or by the folders they reach now.
bool overlaps(const std::string& a, const std::string& b) {
  const std::string ca = paths::clean(a), cb = paths::clean(b);
  if (ca == cb || paths::isStrictlyInside(ca, cb) || paths::isStrictlyInside(cb, ca)) return true;
  return files::folderOverlap(a, b) != files::FolderOverlap::None;
}

// Whether the folder rootFd, opened by the path its record names, is the one the record was made
// for: its inode, with the staging folder of the record's random name found in it or else the
// rest of its identity (files::identifies). A bare mount point has another id, and a folder put
// at the path another inode. An earlier record kept no id (its device number may have changed since): once its staging
// folder is gone, its inode alone tells.
bool isRecordedFolder(int rootFd, const Record& rec) {
  auto identity = files::folderIdentity(rootFd, rec.folder);
  if (!identity || identity->ino != rec.ino) return false;
  struct stat top;
  if (::fstatat(rootFd, rec.staging.c_str(), &top, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(top.st_mode)) return true;
  return !rec.identity || files::identifies(*rec.identity, *identity);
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

void setRemovalHook(RemovalHook hook) { removalHook = hook; }

void reachedRenames(size_t renamesDone) {
  if (auto hook = moveHook.load()) hook(renamesDone);
}

// A move whose staged entry is still in "new" was not made (or was put back already), so only its
// stash, if there is one, goes back; a made one goes back to "new" and its stash into place.
Status putBack(int rootFd, int fresh, int old, const std::vector<Move>& moves,
               const std::function<void()>& movedBack) {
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
      if (::renameat(inRoot->get(), base.c_str(), inNew->get(), base.c_str()) == 0) reachedRenames(++renames);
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
    if (::renameat(old, stash.c_str(), inRoot->get(), base.c_str()) == 0) reachedRenames(++renames);
    else if (errno != ENOENT) note(files::errnoText("rename", m.rel, errno));
  }
  if (movedBack && !moves.empty()) movedBack();
  return result;
}

Status MoveRecord::write(MoveState state, const std::vector<Move>& moves, std::optional<Error>* unsynced) {
  const std::string text = recordText(head_, stateName(state), moves);
  return folder_->write(
      id_ + std::string(kRecordSuffix), [&](int fd) { return files::writeAll(fd, text, id_); }, unsynced);
}

void MoveRecord::remove() {
  (void)::unlinkat(folder_->fd(), (id_ + std::string(kRecordSuffix)).c_str(), 0);
  (void)::unlinkat(folder_->fd(), (id_ + std::string(kLockSuffix)).c_str(), 0);
}

Status MoveRecord::drop() {
  const std::string record = id_ + std::string(kRecordSuffix);
  const int dir = folder_->fd();
  if (::unlinkat(dir, record.c_str(), 0) != 0 && errno != ENOENT)
    return fail(files::errnoText("remove", record, errno));
  (void)::unlinkat(dir, (id_ + std::string(kLockSuffix)).c_str(), 0);
  // A record that comes back after a power cut finds its staging folder gone, and only goes.
  (void)files::syncFolder(dir, "the records of moves into place");
  return ok();
}

struct MoveRecords::Found {
  std::string id;
  Record rec;
};

Status MoveRecords::open(const std::string& recordsFolder) {
  files::RecordsFolder folder(recordsFolder, kRecordMax);
  if (auto held = folder.hold(); !held) return held;
  folder_ = std::move(folder);
  path_ = recordsFolder;
  removals_ = paths::join(paths::dirName(paths::clean(recordsFolder)), std::string(kRemovalsFolder));
  return ok();
}

Result<MoveRecord> MoveRecords::make(const files::FolderIdentity& identity, const std::string& folder, Work work) {
  if (!isOpen()) return fail("the records of moves into place are not open");
  const int dir = folder_.fd();
  MoveRecord r;
  r.folder_ = &folder_;
  // The lock file takes its name already locked, so that no settle sees it free while r lives.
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
    r.id_ = std::move(id);
    r.lock_ = std::move(lock);
    break;
  }
  r.staging_ = std::string(kStagingPrefix) + r.id_;
  r.head_ = encodeHead(identity, folder, r.staging_, work);
  if (auto st = r.write(MoveState::Made); !st) {
    r.remove();
    return fail(st.error());
  }
  return r;
}

std::optional<std::vector<std::string>> MoveRecords::names() {
  if (!isOpen()) return std::nullopt;
  return folder_.names();
}

// A record this program wrote, decoded before its lock is looked at; anything else is left as it is.
auto MoveRecords::decode(const std::string& name) -> std::optional<Found> {
  if (!name.ends_with(kRecordSuffix) || files::isTempName(name)) return std::nullopt;
  auto read = folder_.list(name);
  if (read.empty()) return std::nullopt;
  auto rec = decodeRecord(read.front().text);
  if (!rec) return std::nullopt;
  return Found{name.substr(0, name.size() - kRecordSuffix.size()), std::move(*rec)};
}

// Its lock is only asked about: a settle never takes one, so a busy lock is a live Staging's.
bool MoveRecords::held(const std::string& id) {
  const std::string lockName = id + std::string(kLockSuffix);
  Fd lock(::openat(folder_.fd(), lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock) return false;
  // A file system that refuses locks has one copy on it, whose live work holds a claim.
  return files::lockedByOther(lock.get(), lockName).value_or(false);
}

auto MoveRecords::sweep() -> std::vector<Found> {
  std::vector<Found> out;
  auto all = names();
  if (!all) return out;
  const int dir = folder_.fd();
  for (const auto& name : *all) {
    if (files::isTempName(name) || name.ends_with(kLockingSuffix)) {
      (void)::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (name.ends_with(kLockSuffix)) {
      // Ended before its record was made, so before its staging folder.
      const std::string id = name.substr(0, name.size() - kLockSuffix.size());
      struct stat st;
      if (::fstatat(dir, (id + std::string(kRecordSuffix)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT && !held(id))
        (void)::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    auto found = decode(name);
    if (found && !held(found->id)) out.push_back(std::move(*found));
  }
  return out;
}

auto MoveRecords::readFor(const std::string& path) -> std::vector<Found> {
  std::vector<Found> out;
  auto all = names();
  if (!all) return out;
  for (const auto& name : *all) {
    auto found = decode(name);
    if (found && overlaps(found->rec.folder, path) && !held(found->id)) out.push_back(std::move(*found));
  }
  return out;
}

void MoveRecords::drop(const std::string& id) { (void)dropRecord(id); }

Status MoveRecords::dropRecord(const std::string& id) {
  const int dir = folder_.fd();
  const std::string record = id + std::string(kRecordSuffix);
  if (::unlinkat(dir, record.c_str(), 0) != 0 && errno != ENOENT)
    return fail(files::errnoText("remove", paths::join(path_, record), errno));
  (void)::unlinkat(dir, (id + std::string(kLockSuffix)).c_str(), 0);
  (void)files::syncFolder(dir, path_);  // as MoveRecord::drop
  return ok();
}

class MoveRecords::Taken {
 public:
  explicit Taken(MoveRecords& records) : records_(records) {}
  Taken(Taken&& o) noexcept : records_(o.records_), ids_(std::move(o.ids_)), found(std::move(o.found)) { o.ids_.clear(); }
  Taken& operator=(Taken&&) = delete;
  ~Taken() {
    if (ids_.empty()) return;
    {
      std::lock_guard lock(records_.busyMu_);
      for (const auto& id : ids_) records_.busy_.erase(id);
    }
    records_.freed_.notify_all();
  }

 private:
  friend class MoveRecords;
  MoveRecords& records_;
  std::vector<std::string> ids_;

 public:
  std::vector<Found> found;
};

auto MoveRecords::take(const std::function<std::vector<Found>()>& read) -> Taken {
  Taken out(*this);
  for (;;) {
    auto found = read();
    std::unique_lock lock(busyMu_);
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return busy_.count(f.id) != 0; })) {
      // Another settle of this copy is on one of them: read again once one has ended.
      freed_.wait(lock);
      continue;
    }
    for (const auto& f : found) {
      busy_.insert(f.id);
      out.ids_.push_back(f.id);
    }
    lock.unlock();
    for (const auto& f : found)
      if (auto again = decode(f.id + std::string(kRecordSuffix)); again && !held(f.id))
        out.found.push_back(std::move(*again));
    return out;
  }
}

namespace {

// The two ends of a set-aside handed to the background: what its job tells, once the work's
// record is dropped (or the set-aside failed), and the caller waiting for it.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> told;
  void tell(Status st) {
    {
      std::lock_guard lock(mu);
      if (told) return;
      told = std::move(st);
    }
    cv.notify_all();
  }
  Status wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return told.has_value(); });
    return *told;
  }
};

// Held by the job alone: a job dropped unrun (the program is ending) tells so as it goes.
struct Ticket {
  std::shared_ptr<Handoff> handoff;
  ~Ticket() {
    if (handoff) handoff->tell(fail("the removal was not run: Mavol is closing"));
  }
};

}  // namespace

struct MoveRecords::Removing {
  std::mutex mu;
  std::condition_variable idle;
  size_t count = 0;
  void ended() {
    {
      std::lock_guard lock(mu);
      --count;
    }
    idle.notify_all();
  }
};

namespace {

// Ends its count once, when the job has run or, dropped unrun, goes.
struct Counted {
  std::function<void()> end;
  void now() { std::exchange(end, nullptr)(); }
  ~Counted() {
    if (end) end();
  }
};

}  // namespace

void MoveRecords::runInBackground(Background run) {
  background_ = std::move(run);
  removing_ = std::make_shared<Removing>();
}

void MoveRecords::inBackground(std::function<void()> job) {
  auto removing = removing_;
  {
    std::lock_guard lock(removing->mu);
    ++removing->count;
  }
  auto counted = std::make_shared<Counted>();
  counted->end = [removing] { removing->ended(); };
  background_([job = std::move(job), counted] {
    job();
    counted->now();
  });
}

void MoveRecords::awaitRemovals() {
  if (!removing_) return;
  std::unique_lock lock(removing_->mu);
  removing_->idle.wait(lock, [&] { return removing_->count == 0; });
}

// The set-aside runs on the job's thread, from its record to its removal, while the caller waits
// until the work's record is dropped; the job touches nothing of the caller's after that.
Status MoveRecords::handOff(int dirFd, const files::SetAside& what, const std::function<Status()>& commit) {
  auto fd = std::make_shared<Fd>(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!*fd) return fail(files::errnoText("open", what.dir, errno));
  auto handoff = std::make_shared<Handoff>();
  auto ticket = std::make_shared<Ticket>();
  ticket->handoff = handoff;
  files::SetAsides asides(removals_);
  const std::function<Status()>* committing = &commit;
  // The job alone holds the ticket, so that a job dropped unrun tells the wait below.
  inBackground([ticket = std::move(ticket), fd, what, asides, committing]() mutable {
    const auto handoff = ticket->handoff;
    const Status removed = asides.remove(fd->get(), what, [&] {
      Status c = (*committing)();
      // A failed commit is told once what was set aside is back under its name.
      if (c) {
        handoff->tell(c);
        if (auto hook = removalHook.load()) hook();
      }
      return c;
    });
    handoff->tell(removed);
  });
  return handoff->wait();
}

Status MoveRecords::setAside(int dirFd, const std::string& folder, const std::string& name, const std::string& id,
                             const std::function<Status()>& commit) {
  files::SetAside what;
  what.kind = std::string(kRemovalKind);
  what.id = removalId(id);
  what.dir = paths::clean(folder);
  what.name = name;
  bool committed = false;
  const std::function<Status()> once = [&] {
    committed = true;
    return commit();
  };
  const Status st = background_ ? handOff(dirFd, what, once)
                                : files::SetAsides(removals_).remove(dirFd, what, [&] {
                                    Status c = once();
                                    if (auto hook = removalHook.load(); hook && c) hook();
                                    return c;
                                  });
  if (st || committed) return st;
  // Not set aside (its record could not be written, say): removed here, as the work waits.
  if (auto removed = files::removeBeneath(dirFd, name); !removed) return removed;
  return commit();
}

std::vector<files::SetAside> MoveRecords::removals() const {
  std::vector<files::SetAside> out;
  if (removals_.empty()) return out;
  for (auto& a : files::SetAsides(removals_).pending())
    if (a.kind == kRemovalKind) out.push_back(std::move(a));
  return out;
}

Status MoveRecords::dropRemoval(const files::SetAside& what) const { return files::SetAsides(removals_).drop(what); }

std::string MoveRecords::removalRecord(const files::SetAside& what) const {
  return paths::join(removals_, files::setAsideRecordName(what));
}

Status MoveRecords::finishRemoval(const files::SetAside& a, Fd at, std::function<void()> removed) {
  const files::SetAsides asides(removals_);
  const std::string shown = paths::join(a.dir, a.aside);
  // A work sets aside its own staging folder, whose random id its record carries.
  if (a.name != fmt::format("{}{:012x}", kStagingPrefix, a.id))
    return fail("it names " + quote(a.name) + ", which is no staging folder of its own");
  struct statx sx{};
  struct stat folder{};
  if (::statx(at.get(), a.aside.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) {
    if (errno != ENOENT) return fail(files::errnoText("stat", shown, errno));
    return asides.drop(a);  // removed already
  }
  if (S_ISLNK(sx.stx_mode)) return fail(quote(shown) + " is a link");
  if (!S_ISDIR(sx.stx_mode)) return fail(quote(shown) + " is no folder");
  // A rename never makes a mount point, nor leaves the file system it is made on.
  const bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (::fstat(at.get(), &folder) != 0) return fail(files::errnoText("stat", a.dir, errno));
  if (mountRoot || makedev(sx.stx_dev_major, sx.stx_dev_minor) != folder.st_dev)
    return fail("another file system is mounted at " + quote(shown));
  auto fd = std::make_shared<Fd>(std::move(at));
  auto job = [fd, a, asides, shown, removed = std::move(removed)] {
    if (auto hook = removalHook.load()) hook();
    if (!files::removeTreeAt(fd->get(), a.aside, shown)) return;
    (void)asides.drop(a);
    if (removed) removed();
  };
  if (background_) inBackground(job);
  else job();
  return ok();
}

// Not in turn with the settles: what asks while one runs is told, at once, of the records it has
// still to settle (the claim it holds then refuses the asker), and waits for none.
auto MoveRecords::pendingFor(const std::string& path) -> std::optional<Pending> {
  auto found = readFor(path);
  if (found.empty()) return std::nullopt;
  Pending out{found.front().rec.work, path};
  for (const auto& f : found)
    if (paths::isStrictlyInside(f.rec.folder, out.scope)) out.scope = f.rec.folder;
  return out;
}

auto MoveRecords::recorded() -> std::vector<Recorded> {
  std::vector<Recorded> out;
  auto all = names();
  if (!all) return out;
  for (const auto& name : *all) {
    if (!name.ends_with(kRecordSuffix) || files::isTempName(name)) continue;
    Fd fd(::openat(folder_.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text(static_cast<size_t>(std::min<off_t>(st.st_size, kRecordHeadMax)), '\0');
    const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
    if (got <= 0) continue;
    text.resize(static_cast<size_t>(got));
    // Up to the last whole field: the head and the state are what tell the work and its folder.
    text.resize(text.rfind('\0') == std::string::npos ? 0 : text.rfind('\0') + 1);
    auto rec = decodeRecord(text);
    if (!rec || held(name.substr(0, name.size() - kRecordSuffix.size()))) continue;
    out.push_back({rec->work, rec->folder});
  }
  return out;
}

auto MoveRecords::pendingIn(const std::vector<Recorded>& found, const std::string& path) -> std::optional<Pending> {
  std::optional<Pending> out;
  for (const auto& f : found) {
    if (!overlaps(f.folder, path)) continue;
    if (!out) out = Pending{f.work, path};
    if (paths::isStrictlyInside(f.folder, out->scope)) out->scope = f.folder;
  }
  return out;
}

std::vector<Settled> MoveRecords::settleFor(const std::string& path, const SettleProgress& progress) {
  auto taken = take([&] { return readFor(path); });
  return settle(std::move(taken.found), progress);
}

std::vector<Settled> MoveRecords::settleAll(const SettleProgress& progress) {
  auto taken = take([&] { return sweep(); });
  return settle(std::move(taken.found), progress);
}

void MoveRecords::dropFor(const std::string& path) {
  auto taken = take([&] { return readFor(path); });
  for (const auto& f : taken.found)
    if (files::sameFolder(f.rec.folder, path)) drop(f.id);
}

std::vector<Settled> MoveRecords::settle(std::vector<Found> found, const SettleProgress& progress) {
  std::vector<Settled> out;
  size_t total = 0, done = 0;
  for (const auto& f : found)
    if (f.rec.state == kMoving) total += f.rec.moves.size();
  const std::function<void()> movedBack = [&] {
    if (progress) progress(++done, total);
  };
  for (auto& [id, rec] : found) {
    const std::string recordName = id + std::string(kRecordSuffix);
    // What this record's moves count for in the progress once it is settled, whichever way.
    const size_t upTo = done + (rec.state == kMoving ? rec.moves.size() : 0);
    auto come = [&] {
      if (done == upTo) return;
      done = upTo;
      if (progress) progress(done, total);
    };
    Settled s{rec.work, rec.folder, ok(), paths::join(rec.folder, rec.staging)};
    auto keep = [&](Error e) {
      s.outcome = fail(std::move(e));
      out.push_back(std::move(s));
      come();
    };
    if (!isStagingName(rec.staging) || files::setAsideRecord(rec.staging) || !isPlainRel(rec.staging)) {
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
      if (errno == ENOENT) {
        // Never made, set aside or removed already by this work, or removed by hand once it could
        // not be put back (as notPutBack tells): whatever it held is gone, and the folder stays as
        // it is. A work that had ended is told as ended.
        drop(id);
        s.kept.clear();
        s.nothingLeft = true;
        if (rec.state == kDone) s.stood = Stood::Ended;
        out.push_back(std::move(s));
      } else if (rec.state == kMoving) {
        keep(files::errnoText("lstat", s.kept, errno));
      }
      come();
      continue;
    }
    if (rec.state != kMoving) {
      // Cut before its first rename or after its last: only the staging folder goes, if it is one.
      if (!S_ISDIR(top.st_mode)) {
        drop(id);
        continue;
      }
      s.stood = rec.state == kMade ? Stood::NotBegun : stagedLeft(root, rec.staging) ? Stood::PutBack : Stood::InPlace;
      if (!setAside(root, rec.folder, rec.staging, id, [&] { return dropRecord(id); })) continue;
      s.kept.clear();
      out.push_back(std::move(s));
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
    if (settled) settled = folder_.write(recordName, recordText(rec.head, kDone));
    if (!settled) {
      keep(settled.error());
      continue;
    }
    come();
    s.kept.clear();
    out.push_back(std::move(s));
    fresh = Fd();
    old = Fd();
    topFd = Fd();
    (void)setAside(root, rec.folder, rec.staging, id, [&] { return dropRecord(id); });
  }
  return out;
}

}  // namespace mavol::archive
