#include "app/data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::app {

namespace {

constexpr size_t kProcReadMax = 4096;
constexpr std::string_view kLocksSuffix = ".copy";    // a copy whose locks work
constexpr std::string_view kNoLocksSuffix = ".lone";  // one whose locks are refused: it must be alone

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<std::string> bootId() {
  const auto read = files::readRegular("/proc/sys/kernel/random/boot_id", kProcReadMax);
  const std::string id(trimAscii(read.text));
  if (read.status != files::ReadStatus::Ok || id.empty()) return fail("cannot read this boot's id");
  return id;
}

}  // namespace

namespace {

// What /proc says of a process: ended (gone, or a zombie), or its stat line's fields after the
// name; unknown (an error that says nothing of the process) as an error.
struct ProcStat {
  bool ended = false;
  char state = 0;
  uint64_t start = 0;
};

Result<ProcStat> procStat(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ESRCH) return ProcStat{true};
    return fail(files::errnoText("open", path, errno));
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ESRCH) return ProcStat{true};
      return fail(files::errnoText("read", path, errno));
    }
    if (n == 0 || text.size() > kProcReadMax) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // "pid (name) state ppid …": the name may hold anything, so the fields are counted after its
  // last parenthesis; the state is field 3 and the start time field 22.
  const auto close = text.rfind(')');
  std::vector<std::string_view> fields;
  std::string_view rest = close == std::string::npos ? std::string_view() : std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  const auto start = fields.size() >= 20 ? number<uint64_t>(fields[19]) : std::nullopt;
  if (!start || fields[0].size() != 1) return fail("cannot read " + path);
  // A zombie (or a process being torn down) has ended; only its parent has not yet heard.
  const char state = fields[0][0];
  return ProcStat{state == 'Z' || state == 'X' || state == 'x', state, *start};
}

}  // namespace

Result<ProcessStamp> processStamp(pid_t pid) {
  auto st = procStat(pid);
  if (!st) return fail(st.error());
  if (st->ended) return fail(fmt::format("process {} has ended", pid));
  auto boot = bootId();
  if (!boot) return fail(boot.error());
  return ProcessStamp{pid, st->start, std::move(*boot)};
}

// What can't be told counts as living: a record is taken over only once its copy has surely ended.
bool stampLives(const ProcessStamp& stamp) {
  if (stamp.pid <= 0) return false;
  auto boot = bootId();
  if (boot && *boot != stamp.boot) return false;
  auto st = procStat(stamp.pid);
  if (!st) return true;
  return !st->ended && st->start == stamp.start;
}

std::string DataFolderLocks::recordName(const RecordName& r) {
  return fmt::format("{}-{}-{}-{}{}", r.stamp.pid, r.stamp.start, r.stamp.boot, r.tag,
                     r.locks ? kLocksSuffix : kNoLocksSuffix);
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
  // <pid>-<start>-<boot id, which holds dashes itself>-<tag>
  const auto a = name.find('-');
  const auto b = a == std::string_view::npos ? a : name.find('-', a + 1);
  const auto c = name.rfind('-');
  if (b == std::string_view::npos || c <= b + 1) return std::nullopt;
  auto pid = number<pid_t>(name.substr(0, a));
  auto start = number<uint64_t>(name.substr(a + 1, b - a - 1));
  if (!pid || !start || c + 1 >= name.size()) return std::nullopt;
  r.stamp = {*pid, *start, std::string(name.substr(b + 1, c - b - 1))};
  r.tag = std::string(name.substr(c + 1));
  return r;
}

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
  const RecordName mine{*me, locks, fmt::format("{:08x}{:08x}", rd(), rd())};
  const std::string name = recordName(mine);
  {
    files::Fd fd(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(files::errnoText("create", paths::join(dir, name), errno));
    // What the name says, for whoever looks; the name alone is read, so a record cut while being
    // written still tells.
    (void)files::writeAll(fd.get(),
                          dumpJson(Json{{"pid", me->pid}, {"start", me->start}, {"boot", me->boot}, {"locks", locks}}) + "\n",
                          name);
  }
  {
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
    if (stampLives(r->stamp)) {
      live.push_back(LiveCopy{r->stamp, r->locks});
      continue;
    }
    // Taken over: the copy that made it has ended, and no live process owns its name.
    (void)::unlinkat(folder->get(), n.c_str(), 0);
  }
  return live;
}

void DataFolderLocks::withdraw() {
  std::lock_guard guard(mu_);
  if (!record_.empty()) (void)::unlink(record_.c_str());
  record_.clear();
}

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
  if (!duties_ || dutiesHeld_) return true;
  dutiesHeld_ = duties_.tryExclusive().value_or(false);
  return dutiesHeld_;
}

void DataFolderLocks::leaveDuties() {
  std::lock_guard guard(mu_);
  dutiesLeft_ = true;
  duties_ = files::FileLock();
}

void DataFolderLocks::release() {
  withdraw();
  std::lock_guard guard(mu_);
  duties_ = files::FileLock();
  folder_ = files::FileLock();
}

}  // namespace mavol::app
