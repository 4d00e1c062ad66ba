// The records by which copies of the program on one data folder know one another where locks are
// refused: a process told by its stamp, records of ended copies taken over, and copies starting at
// once, each a child process, of which no two run where one of them has no locks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/data_folder.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using app::DataFolderLocks;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// A record's name gives its stamp back whole; an earlier copy's name, which ends at its tag, gives
// a stamp without namespace, machine and program.
TEST(CopyRecords, NamesReadBackAndOthersAreNotRecords) {
  const DataFolderLocks::RecordName r{
      {4242, 987654, "6c1e2f4a-0b1c-4d2e-8f00-123456789abc", 4026532001, "0123456789abcdef0123456789abcdef", {64, 1234}},
      false,
      "00ff00ff00ff00ff"};
  const std::string name = DataFolderLocks::recordName(r);
  auto back = DataFolderLocks::parseRecordName(name);
  ASSERT_TRUE(back) << name;
  EXPECT_EQ(back->stamp, r.stamp);
  EXPECT_FALSE(back->locks);
  EXPECT_EQ(back->tag, r.tag);
  // Earlier copies read the name after its last dash as the tag: no dash may follow the boot id's.
  EXPECT_EQ(name.substr(0, name.rfind('-')), "4242-987654-6c1e2f4a-0b1c-4d2e-8f00-123456789abc");

  auto earlier = DataFolderLocks::parseRecordName("4242-987654-6c1e2f4a-0b1c-4d2e-8f00-123456789abc-00ff.copy");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->stamp, (app::ProcessStamp{4242, 987654, "6c1e2f4a-0b1c-4d2e-8f00-123456789abc"}));
  EXPECT_TRUE(earlier->locks);
  EXPECT_EQ(earlier->tag, "00ff");
  for (const char* other : {"notes.txt", "x-1-b-t.txt", "-1-b-t.copy", "1--t.copy", "1-2-b-.lone", "a-2-b-t.copy",
                            "1-2.copy", "1-2-b-t.n1.copy", "1-2-b-t.n1.m.x1.copy", "1-2-b-t.n1.mXYZ.x1_2.copy",
                            "1-2-b-.n1.m.x1_2.copy", "1-2-b-t.n1.m.x1_2.y.copy"})
    EXPECT_FALSE(DataFolderLocks::parseRecordName(other)) << other;
}

// A copy sees the live copies by their records, with whether their locks work, and takes over the
// records of those that ended: a killed copy's, one of another boot, one whose pid a later process
// has. A file that is no record is left alone; a copy's own record goes when it withdraws. A file
// in the records folder's place is replaced.
TEST(CopyRecords, AnnounceSeesLiveCopiesAndTakesOverEndedOnes) {
  TempDir tmp;
  const std::string data = tmp / "data";
  fs::create_directories(data);
  std::ofstream(data + "/copies") << "in the way";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DataFolderLocks killed;
    ::_exit(killed.announce(data, false) ? 0 : 1);  // ends without withdrawing
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto me = app::processStamp(::getpid());
  ASSERT_TRUE(me);
  auto otherBoot = *me, later = *me;
  otherBoot.boot = "00000000-0000-0000-0000-000000000000";  // this computer's, rebooted since
  ++later.start;
  std::ofstream(data + "/copies/" + DataFolderLocks::recordName({otherBoot, false, "aa"}));
  std::ofstream(data + "/copies/" + DataFolderLocks::recordName({later, true, "bb"}));
  std::ofstream(data + "/copies/notes.txt");
  ASSERT_EQ(namesIn(data + "/copies").size(), 4u);

  DataFolderLocks first, second;
  auto one = first.announce(data, true);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_TRUE(one->empty());
  EXPECT_EQ(namesIn(data + "/copies").size(), 2u);  // the first's record and the notes
  auto two = second.announce(data, false);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ(two->front().stamp, *me);
  EXPECT_TRUE(two->front().locks);
  first.withdraw();
  second.release();
  EXPECT_EQ(namesIn(data + "/copies"), std::set<std::string>{"notes.txt"});
}

// Records /proc can't check (another PID namespace of this boot, another computer) are live copies,
// with where they run and that computer's name and start from the record; one made up from pid 1's
// pid and start time, naming this program, is no copy and is taken over. One that /proc shows
// running (this very process's) is a window, never taken over. A take-over removes the record the
// user names, of those a refused copy met, and no other.
TEST(CopyRecords, RecordsProcCantCheckAreLiveUntilTakenOver) {
  TempDir tmp;
  const std::string data = tmp / "data";
  fs::create_directories(data + "/copies");
  auto me = app::processStamp(::getpid());
  auto init = app::processStamp(1);
  ASSERT_TRUE(me && init);
  auto sandboxed = *me;
  sandboxed.pid = 2;
  sandboxed.pidNs = me->pidNs + 1;
  auto elsewhere = *me;
  elsewhere.boot = "11111111-2222-3333-4444-555555555555";
  elsewhere.machine = me->machine == std::string(32, 'e') ? std::string(32, 'f') : std::string(32, 'e');
  auto planted = *init;
  planted.program = me->program;
  const std::string inSandbox = DataFolderLocks::recordName({sandboxed, false, "aa"});
  const std::string onOther = DataFolderLocks::recordName({elsewhere, true, "bb"});
  const std::string pidOne = DataFolderLocks::recordName({planted, true, "cc"});
  std::ofstream(data + "/copies/" + inSandbox);
  const std::string window = DataFolderLocks::recordName({*me, true, "dd"});
  std::ofstream(data + "/copies/" + onOther) << R"({"pid":1,"host":"box-2\n<b>","since":1700000000})";
  std::ofstream(data + "/copies/" + pidOne);
  std::ofstream(data + "/copies/" + window) << R"({"since":-5})";

  DataFolderLocks copy;
  auto live = copy.announce(data, false);
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_EQ(live->size(), 3u);
  auto found = [&](const std::string& record) {
    auto it = std::ranges::find(*live, record, &DataFolderLocks::LiveCopy::record);
    return it == live->end() ? DataFolderLocks::LiveCopy{} : *it;
  };
  const auto a = found(inSandbox), b = found(onOther), w = found(window);
  EXPECT_EQ(a.record, inSandbox);
  EXPECT_EQ(a.where, procs::Where::OtherNamespace);
  EXPECT_FALSE(a.locks);
  EXPECT_FALSE(a.running);
  EXPECT_EQ(b.record, onOther);
  EXPECT_EQ(b.where, procs::Where::OtherComputer);
  EXPECT_EQ(b.host, "box-2b");  // what a host name may hold, and no more
  EXPECT_EQ(b.since, 1700000000);
  EXPECT_FALSE(b.running);
  EXPECT_EQ(w.where, procs::Where::Here);
  EXPECT_TRUE(w.running);
  EXPECT_EQ(w.since, 0);
  EXPECT_FALSE(fs::exists(data + "/copies/" + pidOne));

  copy.refusedBeside(*live);
  EXPECT_FALSE(copy.takeOver(data, pidOne));  // not one the copy met
  EXPECT_FALSE(copy.takeOver(data, "../" + onOther));
  ASSERT_TRUE(copy.takeOver(data, onOther));
  EXPECT_FALSE(copy.takeOver(data, window));
  EXPECT_FALSE(fs::exists(data + "/copies/" + onOther));
  EXPECT_TRUE(fs::exists(data + "/copies/" + inSandbox));
  EXPECT_TRUE(fs::exists(data + "/copies/" + window));
  std::set<std::string> left;
  for (const auto& c : copy.refusedBeside()) left.insert(c.record);
  EXPECT_EQ(left, (std::set<std::string>{inSandbox, window}));
  copy.release();
}

// Copies starting at once, two whose locks are refused and one whose locks work, each in a process
// of its own that lives until every one has decided: a copy without locks runs only where it saw no
// other, one with locks only where it saw none without; never does a copy without locks run beside
// another. Each round's records are left by ended processes and taken over by the next round.
TEST(CopyRecords, CopiesStartingAtOnceNeverRunBesideOneWithoutLocks) {
  TempDir tmp;
  const std::string data = tmp / "data";
  fs::create_directories(data);
  constexpr bool kLocks[] = {false, false, true};
  for (int round = 0; round < 25; ++round) {
    int go[2], told[2], end[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(end), 0);
    std::vector<pid_t> pids;
    for (bool locks : kLocks) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(told[0]);
        ::close(end[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        DataFolderLocks copy;
        auto live = copy.announce(data, locks);
        bool runs = false;
        if (live) {
          runs = true;
          for (const auto& other : *live) runs = runs && locks && other.locks;
        }
        const char verdict = !live ? 'e' : runs ? (locks ? 'L' : 'U') : 'r';
        (void)!::write(told[1], &verdict, 1);
        (void)!::read(end[0], &c, 1);  // lives until the round is over
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(told[1]);
    ::close(end[0]);
    ASSERT_EQ(::write(go[1], "xxx", 3), 3);
    std::string verdicts;
    char c;
    while (verdicts.size() < pids.size() && ::read(told[0], &c, 1) == 1) verdicts += c;
    ::close(end[1]);
    ::close(go[1]);
    ::close(told[0]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(verdicts.size(), pids.size()) << "round " << round;
    EXPECT_EQ(verdicts.find('e'), std::string::npos) << verdicts;
    const auto lone = std::count(verdicts.begin(), verdicts.end(), 'U');
    const auto running = lone + std::count(verdicts.begin(), verdicts.end(), 'L');
    EXPECT_TRUE(lone == 0 || running == 1) << "round " << round << ": " << verdicts;
  }
}

}  // namespace
}  // namespace mavol::testing
