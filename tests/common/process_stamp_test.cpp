// Processes told by their stamps: a live one from one that ended (a zombie too), one whose command
// name holds the stat line's own punctuation, a stamp made up from pid 1's, what /proc can't tell,
// a process told by its program or else its command name, and stamps of another PID namespace or
// computer, or whose computer can't be told, which count as live.

#include "common/process_stamp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using procs::ProcessStamp;
using procs::Where;

// A child that lives until killed; it names itself `name` first, when one is given.
pid_t pausedChild(const char* name = nullptr) {
  int told[2];
  if (::pipe(told) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (name) ::prctl(PR_SET_NAME, name);
    (void)!::write(told[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  (void)!::read(told[0], &c, 1);
  ::close(told[0]);
  ::close(told[1]);
  return pid;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A /proc stood in for the real one while it lives, of this boot and PID namespace.
class StandInProc {
 public:
  explicit StandInProc(const ProcessStamp& me) {
    fs::create_directories(root / "sys/kernel/random");
    std::ofstream(root / "sys/kernel/random/boot_id") << me.boot << "\n";
    fs::create_directories(root / "self/ns");
    fs::create_symlink("pid:[" + std::to_string(me.pidNs) + "]", root / "self/ns/pid");
  }
  ~StandInProc() { procs::setProcRoot(""); }
  void use() { procs::setProcRoot(root.path()); }
  // The folder of a process whose stat line says `name`, `state` and `start`.
  fs::path process(pid_t pid, const std::string& name, char state = 'S', uint64_t start = 5000) {
    const fs::path at = root / std::to_string(pid);
    fs::create_directories(at);
    std::string line = std::to_string(pid) + " (" + name + ") " + state;
    for (int field = 4; field <= 21; ++field) line += " 0";
    std::ofstream(at / "stat") << line << " " << start << " 0 0\n";
    return at;
  }
  TempDir root;
};

TEST(ProcessStamps, TellALiveProcessFromOneThatEnded) {
  auto me = procs::processStamp(::getpid());
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_GT(me->start, 0u);
  EXPECT_FALSE(me->boot.empty());
  EXPECT_NE(me->pidNs, 0u);
  EXPECT_TRUE(me->program.known());
  EXPECT_TRUE(procs::stampLives(*me));
  EXPECT_EQ(procs::whereIs(*me), Where::Here);
  auto later = *me;
  ++later.start;  // the pid taken by a later process
  auto otherBoot = *me;
  otherBoot.boot = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(procs::stampLives(later));
  // This computer's, rebooted since; without a machine id, any computer's.
  EXPECT_EQ(procs::stampLives(otherBoot), me->machine.empty());

  const pid_t pid = pausedChild();
  ASSERT_GT(pid, 0);
  auto child = procs::processStamp(pid);
  ASSERT_TRUE(child);
  EXPECT_TRUE(procs::stampLives(*child));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Killed but not yet reaped, a zombie: ended all the same.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(procs::stampLives(*child));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(procs::stampLives(*child));
}

// The command name may hold ")" and what looks like the fields after it: they are counted after
// the last ")", so the stamp's start time is the real one and the process not taken for a zombie.
TEST(ProcessStamps, ACommandNameWithParenthesesIsReadPastItsLastOne) {
  const pid_t pid = pausedChild("a) Z 1 2 3 (b");
  ASSERT_GT(pid, 0);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  ASSERT_NE(line.find("(a) Z 1 2 3 (b)"), std::string::npos) << line;
  auto stamp = procs::processStamp(pid);
  ASSERT_TRUE(stamp) << stamp.error().message;
  auto me = procs::processStamp(::getpid());
  ASSERT_TRUE(me);
  EXPECT_GE(stamp->start, me->start);
  EXPECT_TRUE(procs::stampLives(*stamp));
  reap(pid);
}

// A record made up from pid 1's pid and start time, naming this program: pid 1 runs another, so
// it is no copy of this program however well the rest matches.
TEST(ProcessStamps, PidOneWithItsRealStartTimeIsNotTakenForThisProgram) {
  auto init = procs::processStamp(1);
  ASSERT_TRUE(init) << init.error().message;
  auto me = procs::processStamp(::getpid());
  ASSERT_TRUE(me);
  auto planted = *init;
  planted.program = me->program;
  EXPECT_FALSE(procs::stampLives(planted));
}

// A /proc stood in for the real one, the boot this computer's: what its stat files say, and what
// they can't say.
TEST(ProcessStamps, WhatProcCantTellCountsAsLive) {
  auto me = procs::processStamp(::getpid());
  ASSERT_TRUE(me);
  StandInProc proc(*me);
  proc.process(100, "mavol", 'S', 5000);
  proc.process(101, "mavol", 'Z', 5000);
  fs::create_directories(proc.root / "102/stat");  // stands, but can't be read
  fs::create_directories(proc.root / "103");
  std::ofstream(proc.root / "103/stat") << "103 (mavol";  // cut short
  proc.use();
  struct Case {
    pid_t pid;
    uint64_t start;
    bool lives;
  } cases[] = {
      {100, 5000, true},  {100, 5001, false},  // another process has the pid now
      {101, 5000, false},                      // a zombie
      {102, 5000, true},  {103, 5000, true},   // unreadable, unparsable
      {104, 5000, false},                      // gone
  };
  for (const auto& c : cases) {
    const ProcessStamp stamp{c.pid, c.start, me->boot, me->pidNs, me->machine, {}};
    EXPECT_EQ(procs::stampLives(stamp), c.lives) << c.pid << " " << c.start;
  }
}

// A process of the stamp's pid and start time is the stamp's only while it runs the stamp's
// program; where its program can't be read (another user's process: here a link that never
// resolves), its command name must be this process's.
TEST(ProcessStamps, TheProgramOrElseTheCommandNameTellsTheStampsProcess) {
  auto me = procs::processStamp(::getpid());
  ASSERT_TRUE(me);
  StandInProc proc(*me);
  proc.process(::getpid(), "mavol");
  std::ofstream(proc.root / "ours") << "this program";
  std::ofstream(proc.root / "theirs") << "another program";
  struct stat ours{};
  ASSERT_EQ(::stat((proc.root / "ours").c_str(), &ours), 0);
  const procs::Program program{static_cast<uint64_t>(ours.st_dev), static_cast<uint64_t>(ours.st_ino)};
  fs::create_symlink(proc.root / "ours", proc.process(100, "mavol") / "exe");
  fs::create_symlink(proc.root / "theirs", proc.process(101, "mavol") / "exe");
  fs::create_symlink("exe", proc.process(102, "mavol") / "exe");  // a loop: unreadable, not gone
  fs::create_symlink("exe", proc.process(103, "other") / "exe");
  proc.process(104, "mavol");  // no program at all: a kernel thread, or ended meanwhile
  proc.use();
  struct Case {
    pid_t pid;
    bool lives;
  } cases[] = {{100, true}, {101, false}, {102, true}, {103, false}, {104, false}};
  for (const auto& c : cases) {
    const ProcessStamp stamp{c.pid, 5000, me->boot, me->pidNs, me->machine, program};
    EXPECT_EQ(procs::stampLives(stamp), c.lives) << c.pid;
  }
}

// Where a stamp's process runs, and what /proc shows of it. A stamp of another PID namespace of
// this boot, or of another computer, is one /proc can't check: live, whatever its pid reads here.
// Another boot is this computer's only where both machine ids say so: a stamp without one (an
// earlier version's, or one made on a computer without one) is of a computer that can't be told.
// Only a process of the stamp's pid, start time and program under this program's name is seen
// running; a child of this program renamed, and pid 1, are live but not seen as this program.
TEST(ProcessStamps, WhereAStampRunsAndWhatProcShowsOfIt) {
  auto me = procs::processStamp(::getpid());
  ASSERT_TRUE(me);
  auto init = procs::processStamp(1);
  ASSERT_TRUE(init);
  const pid_t renamed = pausedChild("not-this-one");
  ASSERT_GT(renamed, 0);
  auto child = procs::processStamp(renamed);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->program, me->program);
  const std::string otherBoot = "00000000-0000-0000-0000-000000000000";
  const std::string otherMachine = me->machine == std::string(32, 'a') ? std::string(32, 'b') : std::string(32, 'a');
  const bool machineKnown = !me->machine.empty();
  using procs::Life;
  struct Case {
    const char* what;
    ProcessStamp stamp;
    Where where;
    Life life;
  } cases[] = {
      {"this process", *me, Where::Here, Life::Running},
      {"this process, recorded before namespaces and programs were",
       {me->pid, me->start, me->boot, 0, "", {}}, Where::Here, Life::Running},
      {"a renamed child", *child, Where::Here, Life::Untold},
      {"pid 1", *init, Where::Here, Life::Untold},
      {"another PID namespace", {999999, 1, me->boot, me->pidNs + 1, me->machine, {}}, Where::OtherNamespace,
       Life::Untold},
      {"another computer", {1, 1, otherBoot, me->pidNs, otherMachine, {}}, Where::OtherComputer, Life::Untold},
      {"an earlier boot of this computer", {1, 1, otherBoot, me->pidNs, me->machine, {}},
       machineKnown ? Where::Here : Where::OtherComputer, machineKnown ? Life::Ended : Life::Untold},
      {"another boot of a computer without a machine id", {1, 1, otherBoot, me->pidNs, "", {}},
       Where::OtherComputer, Life::Untold},
      {"another boot, recorded before machine ids were", {1, 1, otherBoot, 0, "", {}}, Where::OtherComputer,
       Life::Untold},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(procs::whereIs(c.stamp), c.where) << c.what;
    EXPECT_EQ(procs::lifeOf(c.stamp), c.life) << c.what;
    EXPECT_EQ(procs::stampLives(c.stamp), c.life != Life::Ended) << c.what;
  }
  reap(renamed);
}

}  // namespace
}  // namespace mavol::testing
