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

TEST(ProcessStamps, TellALiveProcessFromOneThatEnded) {
  auto me = app::processStamp(::getpid());
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_GT(me->start, 0u);
  EXPECT_FALSE(me->boot.empty());
  EXPECT_TRUE(app::stampLives(*me));
  auto later = *me;
  ++later.start;  // the pid taken by a later process
  auto otherBoot = *me;
  otherBoot.boot = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(app::stampLives(later));
  EXPECT_FALSE(app::stampLives(otherBoot));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) ::pause();
  }
  auto child = app::processStamp(pid);
  ASSERT_TRUE(child);
  EXPECT_TRUE(app::stampLives(*child));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Killed but not yet reaped, a zombie: ended all the same.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(app::stampLives(*child));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(app::stampLives(*child));
}

TEST(CopyRecords, NamesReadBackAndOthersAreNotRecords) {
  const DataFolderLocks::RecordName r{{4242, 987654, "6c1e2f4a-0b1c-4d2e-8f00-123456789abc"}, false, "00ff00ff00ff00ff"};
  const std::string name = DataFolderLocks::recordName(r);
  auto back = DataFolderLocks::parseRecordName(name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, r.stamp);
  EXPECT_FALSE(back->locks);
  EXPECT_EQ(back->tag, r.tag);
  for (const char* other : {"notes.txt", "x-1-b-t.txt", "-1-b-t.copy", "1--t.copy", "1-2-b-.lone", "a-2-b-t.copy", "1-2.copy"})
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
  otherBoot.boot = "00000000-0000-0000-0000-000000000000";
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
