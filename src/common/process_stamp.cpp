#include "common/process_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace mavol::procs {

namespace {

constexpr size_t kProcReadMax = 4096;

std::mutex rootMu;
std::string& rootPath() {
  static std::string root = "/proc";
  return root;
}
std::string procPath(std::string_view rel) {
  std::lock_guard lock(rootMu);
  return rootPath() + "/" + std::string(rel);
}

Result<std::string> bootId() {
  const auto read = files::readRegular(procPath("sys/kernel/random/boot_id"), kProcReadMax);
  const std::string id(trimAscii(read.text));
  if (read.status != files::ReadStatus::Ok || id.empty()) return fail("cannot read this boot's id");
  return id;
}

// The PID namespace the pids of this /proc are of; 0 where it can't be read.
uint64_t pidNamespace() {
  const std::string path = procPath("self/ns/pid");
  char buf[64];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return 0;
  std::string_view link(buf, static_cast<size_t>(n));  // "pid:[4026531836]"
  if (!link.starts_with("pid:[") || !link.ends_with("]")) return 0;
  return parseNumber<uint64_t>(link.substr(5, link.size() - 6)).value_or(0);
}

// What /proc says of a process: ended (gone, or a zombie), or its stat line's fields; unknown (an
// error that says nothing of the process) as an error.
struct ProcStat {
  bool ended = false;
  uint64_t start = 0;
  std::string name;  // the command name, as the kernel keeps it (15 bytes at most)
};

Result<ProcStat> procStat(pid_t pid) {
  const std::string path = procPath(fmt::format("{}/stat", pid));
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
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return fail("cannot read " + path);
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  const auto start = fields.size() >= 20 ? parseNumber<uint64_t>(fields[19]) : std::nullopt;
  if (!start || fields[0].size() != 1) return fail("cannot read " + path);
  // A zombie (or a process being torn down) has ended; only its parent has not yet heard.
  const char state = fields[0][0];
  return ProcStat{state == 'Z' || state == 'X' || state == 'x', *start, text.substr(open + 1, close - open - 1)};
}

// The program a process runs; an error where it can't be read (errno kept in `err`).
std::optional<Program> programOf(pid_t pid, int& err) {
  const std::string path = procPath(fmt::format("{}/exe", pid));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  return Program{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

void setProcRoot(std::string root) {
  std::lock_guard lock(rootMu);
  rootPath() = root.empty() ? "/proc" : std::move(root);
}

std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const auto read = files::readRegular(path, kProcReadMax);
    if (read.status != files::ReadStatus::Ok) continue;
    const std::string id(trimAscii(read.text));
    // 32 hex digits; anything else is no id (and could not stand in a record's name).
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos) return id;
  }
  return "";
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<ProcessStamp> processStamp(pid_t pid) {
  auto st = procStat(pid);
  if (!st) return fail(st.error());
  if (st->ended) return fail(fmt::format("process {} has ended", pid));
  auto boot = bootId();
  if (!boot) return fail(boot.error());
  int err = 0;
  return ProcessStamp{pid, st->start, std::move(*boot), pidNamespace(), machineId(), programOf(pid, err).value_or(Program{})};
}

Where whereIs(const ProcessStamp& stamp) {
  auto boot = bootId();
  if (boot && *boot == stamp.boot) {
    // A boot id is this computer's alone; the namespace tells whether this /proc shows the pid.
    if (stamp.pidNs != 0 && stamp.pidNs != pidNamespace()) return Where::OtherNamespace;
    return Where::Here;
  }
  // Another boot is an earlier one of this computer (whose processes have ended with it) only
  // where both machine ids say so. A stamp without one (an earlier version's, or one made on a
  // computer that has none) may be of any computer.
  const std::string mine = machineId();
  return boot && !mine.empty() && mine == stamp.machine ? Where::Here : Where::OtherComputer;
}

// What can't be told counts as living: a record is taken over only once its copy has surely ended,
// and is refused a take-over while its copy is seen running.
Life lifeOf(const ProcessStamp& stamp) {
  if (stamp.pid <= 0) return Life::Ended;
  if (whereIs(stamp) != Where::Here) return Life::Untold;
  auto boot = bootId();
  if (boot && *boot != stamp.boot) return Life::Ended;
  auto st = procStat(stamp.pid);
  if (!st) return Life::Untold;
  if (st->ended || st->start != stamp.start) return Life::Ended;
  // Seen running this program by its command name; under another name, or where this process's
  // own can't be read, it can't be told for a copy of this program.
  auto mine = procStat(::getpid());
  const bool myName = mine && mine->name == st->name;
  const Life named = myName ? Life::Running : Life::Untold;
  if (!stamp.program.known()) return named;
  // A process of that pid and start time is the stamp's only while it runs the stamp's program: a
  // stamp made up from another process's (pid 1's, say) names no living one.
  int err = 0;
  if (auto program = programOf(stamp.pid, err)) return *program == stamp.program ? named : Life::Ended;
  if (err == ENOENT || err == ESRCH) return Life::Ended;  // ended meanwhile, or a kernel thread
  // Another user's process: the program can't be read, but its command name can.
  if (!mine) return Life::Untold;
  return myName ? Life::Running : Life::Ended;
}

}  // namespace mavol::procs
