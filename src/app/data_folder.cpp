/*
 * Lets copies of Mavol that use one data folder find each other, through a lock on mavol.lock and
 * one record file per copy under copies/. A record's name carries the process stamp from which its
 * copy is judged alive or ended; the JSON inside adds only what a window may show. openFolderLock
 * tries for the folder alone, announce writes this copy's record and lists the others, and release
 * drops the record before the locks. A window refused beside others keeps their list, from which
 * takeOver may remove one record. mu_ guards the locks, the record's path and that list.
 */
#include "app/data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::app {

namespace {

// Bounds the read of another copy's record. One that cannot be read or parsed loses only its host
// and time; the copy is still listed.
constexpr size_t kRecordReadMax = 4096;
constexpr std::string_view kLocksSuffix = ".copy";    // a copy whose locks work
constexpr std::string_view kNoLocksSuffix = ".lone";  // one whose locks are refused: it must be alone

// The part of a record's name after its tag: ".n<ns>.m<machine>.x<dev>_<ino>". Earlier copies
// wrote none; the tag then runs to the suffix.
bool parseExtras(std::string_view extras, ProcessStamp& stamp) {
  // Takes the next field off the front of extras, its value ending at the next dot or the end.
  // From ".n12.mab.x5_9", field('n') gives "12" and leaves ".mab.x5_9".
  auto field = [&](char key) -> std::optional<std::string_view> {
    if (extras.size() < 2 || extras[0] != '.' || extras[1] != key) return std::nullopt;
    extras.remove_prefix(2);
    const auto end = extras.find('.');
    const auto value = extras.substr(0, end);
    extras.remove_prefix(end == std::string_view::npos ? extras.size() : end);
    return value;
  };
  const auto ns = field('n');
  const auto machine = ns ? field('m') : std::nullopt;
  const auto program = machine ? field('x') : std::nullopt;
  // Each field is looked for only when the one before it was found, so a set program means all
  // three came in order. Anything left over refuses the name.
  if (!program || !extras.empty()) return false;
  const auto sep = program->find('_');
  auto nsNumber = parseNumber<uint64_t>(*ns);
  auto dev = parseNumber<uint64_t>(program->substr(0, sep));
  // Without '_', sep is npos and sep + 1 would wrap to 0, reading the whole value as the inode;
  // hence the test first.
  auto ino = sep == std::string_view::npos ? std::nullopt : parseNumber<uint64_t>(program->substr(sep + 1));
  if (!nsNumber || !dev || !ino || machine->find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return false;
  // Written only once every part has parsed, so a refused name leaves the stamp as it was.
  stamp.pidNs = *nsNumber;
  stamp.machine = std::string(*machine);
  stamp.program = {*dev, *ino};
  return true;
}

// A host name from a record, as the window may show it: what a host name holds, at most 64 of it.
std::string shownHost(std::string_view host) {
  std::string out;
  // The cast matters: isalnum is undefined for the negative values a plain char can hold. The cut
  // to 64 comes before the filter, so dropped characters are not made up for.
  for (char ch : host.substr(0, 64))
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_') out += ch;
  return out;
}

}  // namespace

std::string copyShown(const DataFolderLocks::LiveCopy& copy) {
  switch (copy.where) {
    case procs::Where::OtherNamespace:
      return "a sandboxed copy on this computer";
    case procs::Where::OtherComputer:
      return copy.host.empty() ? "Mavol on another computer" : "Mavol on computer " + copy.host;
    case procs::Where::Here:
      break;
  }
  return copy.running ? "another Mavol window" : "another copy of Mavol on this computer";
}

// Starts with the full stop that ends the caller's sentence and leaves its own last one off.
// Taking over is offered only for a copy not seen running, as takeOver refuses the others.
std::string wayOut(const DataFolderLocks::LiveCopy& copy) {
  if (copy.running) return ". Close this window and work in the other one";
  return ". Close Mavol there and start this one again; if you know that copy is gone, take over its record "
         "from this window";
}

std::string refusalAfterTakeOver(const std::vector<DataFolderLocks::LiveCopy>& left) {
  const std::string again = "this window started beside another copy of Mavol and does no work on its data folder "
                            "until Mavol is started again";
  if (left.empty()) return again + ": close Mavol and start it again";
  std::string names;
  for (const auto& copy : left) names += (names.empty() ? "" : " and ") + copyShown(copy);
  // With two copies left, both are named, joined by " and " and followed by " still use it", but
  // the way out is that of the first alone.
  return again + ", and " + names + (left.size() == 1 ? " still uses it" : " still use it") + wayOut(left.front());
}

// parseRecordName reads this back by its last dash and the first dot after it, so the tag may hold
// neither, and nothing after the tag may hold a dash.
std::string DataFolderLocks::recordName(const RecordName& r) {
  return fmt::format("{}-{}-{}-{}.n{}.m{}.x{}_{}{}", r.stamp.pid, r.stamp.start, r.stamp.boot, r.tag, r.stamp.pidNs,
                     r.stamp.machine, r.stamp.program.dev, r.stamp.program.ino, r.locks ? kLocksSuffix : kNoLocksSuffix);
}

auto DataFolderLocks::parseRecordName(std::string_view name) -> std::optional<RecordName> {
  RecordName r;
  if (name.ends_with(kLocksSuffix)) {
    name.remove_suffix(kLocksSuffix.size());
  } else if (name.ends_with(kNoLocksSuffix)) {
    name.remove_suffix(kNoLocksSuffix.size());
    r.locks = false;
  } else {
    return std::nullopt;
  }
  // <pid>-<start>-<boot id, which holds dashes itself>-<tag>[extras]: no dash after the boot id's,
  // so that earlier copies read these names too.
  const auto a = name.find('-');
  // For "41-77-ab-cd-0f", a is 2, b is 5 and c is 11, which gives pid 41, start 77, boot "ab-cd"
  // and tag "0f". With only two dashes c equals b, and the name is refused, as it is for an empty
  // boot id.
  const auto b = a == std::string_view::npos ? a : name.find('-', a + 1);
  const auto c = name.rfind('-');
  if (b == std::string_view::npos || c <= b + 1) return std::nullopt;
  auto pid = parseNumber<pid_t>(name.substr(0, a));
  auto start = parseNumber<uint64_t>(name.substr(a + 1, b - a - 1));
  if (!pid || !start || c + 1 >= name.size()) return std::nullopt;
  r.stamp.pid = *pid;
  r.stamp.start = *start;
  r.stamp.boot = std::string(name.substr(b + 1, c - b - 1));
  std::string_view tag = name.substr(c + 1);
  // A name with no dot keeps the stamp's defaults for namespace, machine and program. A dot at 0
  // would mean an empty tag.
  if (const auto dot = tag.find('.'); dot != std::string_view::npos) {
    if (dot == 0 || !parseExtras(tag.substr(dot), r.stamp)) return std::nullopt;
    tag = tag.substr(0, dot);
  }
  r.tag = std::string(tag);
  return r;
}

// Finding others is a result, not an error: the lock file stays open in folder_ for
// shareFolderLock and othersHoldFolder. Where locks are unsupported, the opened file is dropped
// and folder_ is left untouched.
Result<DataFolderLocks::Copies> DataFolderLocks::openFolderLock(const std::string& dataDir) {
  auto lock = files::FileLock::open(paths::join(dataDir, "mavol.lock"));
  if (!lock) return fail(lock.error());
  auto alone = lock->tryExclusive();
  if (!alone) {
    if (alone.error().is(ErrorKind::Unsupported)) return Copies::Unlockable;
    return fail(alone.error());
  }
  std::lock_guard guard(mu_);
  folder_ = std::move(*lock);
  return *alone ? Copies::Alone : Copies::Others;
}

Status DataFolderLocks::shareFolderLock() {
  std::lock_guard guard(mu_);
  if (!folder_) return fail("mavol.lock is not open");
  return folder_.share();
}

bool DataFolderLocks::othersHoldFolder() {
  std::lock_guard guard(mu_);
  if (!folder_) return false;
  // When the question itself fails, the folder counts as held by another.
  return files::lockedByOther(folder_.fd(), "mavol.lock").value_or(true);
}

auto DataFolderLocks::announce(const std::string& dataDir, bool locks) -> Result<std::vector<LiveCopy>> {
  auto me = processStamp(::getpid());
  if (!me) return fail("cannot tell this copy of Mavol from the others: " + me.error().message);
  const std::string dir = paths::join(dataDir, "copies");
  // The name is the program's own: a file, link or pipe standing there is removed, never followed.
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(dir.c_str()) != 0 && errno != ENOENT)
    return fail(files::errnoText("remove", dir, errno));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(files::errnoText("mkdir", dir, errno));
  auto folder = files::openFolder(dir);
  if (!folder) return fail(folder.error());

  std::random_device rd;
  // The random tag keeps names apart even where the stamps would match, and O_EXCL below makes a
  // clash an error instead of sharing a record. Hex digits also keep dashes and dots out of it.
  const RecordName mine{*me, locks, fmt::format("{:08x}{:08x}", rd(), rd())};
  const std::string name = recordName(mine);
  {
    files::Fd fd(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(files::errnoText("create", paths::join(dir, name), errno));
    // What the name says, for whoever looks, and the computer's name to show; the name alone
    // tells whether the copy lives, so a record cut while being written still does.
    (void)files::writeAll(fd.get(),
                          dumpJson(Json{{"pid", me->pid},
                                        {"start", me->start},
                                        {"boot", me->boot},
                                        {"pidNamespace", me->pidNs},
                                        {"machine", me->machine},
                                        {"host", procs::hostName()},
                                        {"since", static_cast<int64_t>(::time(nullptr))},
                                        {"locks", locks}}) +
                              "\n",
                          name);
  }
  {
    // Set before the listing, because withdraw removes what record_ names. The guard has its own
    // block since withdraw locks mu_ itself, and std::mutex cannot be locked twice by one thread.
    std::lock_guard guard(mu_);
    record_ = paths::join(dir, name);
  }
  // Read only after this copy's record is there: of two copies doing this at once, at least one
  // finds the other.
  auto names = files::folderNames(::dup(folder->get()), dir);
  if (!names) {
    withdraw();
    return fail(names.error());
  }
  std::vector<LiveCopy> live;
  for (const auto& n : *names) {
    if (n == name) continue;
    auto r = parseRecordName(n);
    if (!r) continue;  // not a record: left alone
    // Whatever is not known to have ended counts as live, so a copy that cannot be judged from
    // here is listed and its record kept.
    if (const auto life = procs::lifeOf(r->stamp); life != procs::Life::Ended) {
      LiveCopy copy{r->stamp, r->locks, procs::whereIs(r->stamp), life == procs::Life::Running};
      copy.record = n;
      const auto read = files::readRegularBeneath(folder->get(), n, kRecordReadMax);
      auto j = read.status == files::ReadStatus::Ok ? parseJson(read.text) : Result<Json>(fail("unread"));
      if (j && j->is_object()) {
        if (auto host = j->find("host"); host != j->end() && host->is_string())
          copy.host = shownHost(host->get<std::string>());
        if (auto since = j->find("since"); since != j->end() && since->is_number_integer())
          copy.since = std::max<int64_t>(0, since->get<int64_t>());
      }
      live.push_back(std::move(copy));
      continue;
    }
    // Taken over: the copy that made it has ended, and no live process owns its name.
    (void)::unlinkat(folder->get(), n.c_str(), 0);
  }
  return live;
}

// Clearing the path makes a second call do nothing, as when release follows a failed announce.
void DataFolderLocks::withdraw() {
  std::lock_guard guard(mu_);
  if (!record_.empty()) (void)::unlink(record_.c_str());
  record_.clear();
}

void DataFolderLocks::refusedBeside(std::vector<LiveCopy> copies) {
  std::lock_guard guard(mu_);
  refusedBeside_ = std::move(copies);
}

// Returns its own copy of the list, which stays valid when takeOver erases from the member.
auto DataFolderLocks::refusedBeside() -> std::vector<LiveCopy> {
  std::lock_guard guard(mu_);
  return refusedBeside_;
}

Status DataFolderLocks::takeOver(const std::string& dataDir, std::string_view record) {
  std::lock_guard guard(mu_);
  // Only a record on the refused list can be removed, and the path is built from the list's entry,
  // so the argument cannot name another file. mu_ stays held to the end, which keeps the iterator
  // valid.
  const auto it = std::ranges::find(refusedBeside_, record, &LiveCopy::record);
  if (record.empty() || it == refusedBeside_.end()) return fail("no copy of Mavol with that record keeps this window from its data folder");
  // Asked again now: a copy that /proc shows running here is a window the user can close.
  if (procs::lifeOf(it->stamp) == procs::Life::Running)
    return fail(fmt::format("Mavol is open in another window on this computer (process {}): close it, then start "
                            "Mavol again", it->stamp.pid));
  const std::string dir = paths::join(dataDir, "copies");
  auto folder = files::openFolder(dir);
  if (!folder) return fail(folder.error());
  // A plain name in the records folder: unlinkat removes a link itself, never what it names.
  if (::unlinkat(folder->get(), it->record.c_str(), 0) != 0 && errno != ENOENT)
    return fail(files::errnoText("remove", paths::join(dir, it->record), errno));
  (void)::fsync(folder->get());
  // Erased only after the record is gone, so a failed removal can be tried again. A record already
  // missing counts as removed.
  refusedBeside_.erase(it);
  return ok();
}

// Not getting the lock is no failure: the open file is kept, and holdOrTakeDuties tries again on
// it later.
Status DataFolderLocks::openDuties(const std::string& dataDir) {
  auto duties = files::FileLock::open(paths::join(dataDir, "duties.lock"));
  if (!duties) return fail(duties.error());
  auto held = duties->tryExclusive();
  if (!held) return fail(held.error());
  std::lock_guard guard(mu_);
  duties_ = std::move(*duties);
  dutiesHeld_ = *held;
  return ok();
}

bool DataFolderLocks::holdOrTakeDuties() {
  std::lock_guard guard(mu_);
  if (dutiesLeft_) return false;
  // With no duties lock open, this copy counts as having the duties. Once held, the lock is not
  // asked for again.
  if (!duties_ || dutiesHeld_) return true;
  dutiesHeld_ = duties_.tryExclusive().value_or(false);
  return dutiesHeld_;
}

void DataFolderLocks::leaveDuties() {
  std::lock_guard guard(mu_);
  // The flag is needed besides the emptied lock: without it, holdOrTakeDuties would see no open
  // lock and answer true.
  dutiesLeft_ = true;
  duties_ = files::FileLock();
}

void DataFolderLocks::release() {
  // Called before the guard, as withdraw takes mu_ itself.
  withdraw();
  std::lock_guard guard(mu_);
  duties_ = files::FileLock();
  folder_ = files::FileLock();
}

}  // namespace mavol::app
