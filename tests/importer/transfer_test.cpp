// A move in a process of its own: onto a second file system for real, and killed at random
// moments, after each of which nothing of the server is lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <algorithm>
#include <functional>
#include <optional>

#include "common/dirs.hpp"
#include "importer/transfer.hpp"
#include "support/fault_interposer.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mavol::importer {
namespace {

namespace fs = std::filesystem;
using Lines = std::set<std::string>;

// What a tree holds, as the move program lists a target.
Lines listing(const std::string& root) {
  Lines out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out.insert(rel + " link " + fs::read_symlink(e.path()).string());
    else if (e.is_directory()) out.insert(rel + " dir");
    else if (e.is_regular_file()) out.insert(rel + " file " + std::to_string(e.file_size()));
    else out.insert(rel + " other");
  }
  return out;
}

void writeTree(const std::string& root, int files) {
  fs::create_directories(root + "/world");
  for (int i = 0; i < files; ++i) std::ofstream(root + "/world/chunk" + std::to_string(i)) << std::string(4096, 'c');
  std::ofstream(root + "/server.properties") << "motd=x\n";
  fs::create_symlink("server.properties", root + "/latest.properties");
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "FAILED:" + out;
}

TEST(MoveProgram, AcrossFileSystemsLinksComeAlongAndSpecialFilesStay) {
  if (output("unshare -rm true 2>/dev/null") != "") GTEST_SKIP() << "no user and mount namespaces here";
  mavol::testing::TempDir tmp;
  const std::string src = tmp / "src", mnt = tmp / "mnt";
  writeTree(src, 3);
  fs::create_directories(mnt);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (src + "/sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  Lines want = listing(src);
  want.erase("pipe other");
  want.erase("sock other");

  // The tmpfs exists only in the program's own namespace, so it lists the target itself.
  const std::string out = output("unshare -rm sh -c 'mount -t tmpfs none \"$1\" && exec \"$2\" \"$3\" \"$1/target\" --list' sh " +
                                 mnt + " " MOVE_PROGRAM " " + src);
  Lines got;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) got.insert(l);
  EXPECT_EQ(got, want) << out;
  EXPECT_FALSE(fs::exists(src)) << "the source goes once the copy is whole";
}

// A copy onto a full disk names the file it was writing there, not the one it was reading.
TEST(MoveProgram, AFullTargetDiskIsNamedAsTheTarget) {
  if (output("unshare -rm true 2>/dev/null") != "") GTEST_SKIP() << "no user and mount namespaces here";
  mavol::testing::TempDir tmp;
  const std::string src = tmp / "src", mnt = tmp / "mnt";
  writeTree(src, 1);
  {
    std::mt19937 rng(7);
    std::string data(3 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(src + "/world/big.dat", std::ios::binary) << data;
  }
  fs::create_directories(mnt);
  const Lines before = listing(src);
  const std::string out =
      output("unshare -rm sh -c 'mount -t tmpfs -o size=1m none \"$1\" && \"$2\" \"$3\" \"$1/target\" 2>&1; "
             "ls -A \"$1\"' sh " + mnt + " " MOVE_PROGRAM " " + src);
  EXPECT_NE(out.find("copy failed: "), std::string::npos) << out;
  EXPECT_NE(out.find(mnt + "/target/world/big.dat: no space left on device"), std::string::npos) << out;
  EXPECT_EQ(out.find(src), std::string::npos) << out;
  EXPECT_EQ(out.find("\ntarget"), std::string::npos) << "the partial copy goes: " << out;
  EXPECT_EQ(listing(src), before);
}

TEST(MoveProgram, KilledAtAnyMomentTheServerIsWholeSomewhere) {
  mavol::testing::TempDir tmp;
  const std::string src = tmp / "src", target = tmp / "servers/1-x";
  writeTree(src, 400);
  const Lines whole = listing(src);
  // One whole run first: the kills are spread over its length (and a little past it).
  const auto began = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(spawn({MOVE_PROGRAM, "--copy", src, target}), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole_run = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(listing(target), whole);
  fs::rename(target, src);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0.0, 1.2);
  int sourceWhole = 0, targetWhole = 0;
  for (int round = 0; round < 6; ++round) {
    pid_t pid = spawn({MOVE_PROGRAM, "--copy", src, target});
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole_run * at(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (fs::exists(src)) {
      EXPECT_EQ(listing(src), whole) << "round " << round;
      ++sourceWhole;
    } else {
      ASSERT_TRUE(fs::exists(target)) << "round " << round;
      EXPECT_EQ(listing(target), whole) << "round " << round;
      ++targetWhole;
      fs::rename(target, src);
    }
    fs::remove_all(target);
    for (const auto& e : fs::directory_iterator(tmp.path()))  // a removal cut short
      if (e.path().filename().string().starts_with(".mavol-deleting-")) fs::remove_all(e.path());
    fs::remove_all(tmp / "records");
  }
  RecordProperty("source_whole", sourceWhole);
  RecordProperty("target_whole", targetWhole);
}

// A move by one rename counts only once both folders' names are on the disk: where either flush
// fails, the folder is renamed back and the move fails, so no record is made of a move a power cut
// could undo.
TEST(Transfer, AMoveByRenameWhoseFlushFailsIsRenamedBack) {
  for (const char* failing : {"target's folder", "source's folder"}) {
    SCOPED_TRACE(failing);
    testing::TempDir tmp;
    const std::string src = tmp / "from/pack", target = tmp / "to/pack";
    writeTree(src, 3);
    fs::create_directories(tmp / "to");
    const Lines whole = listing(src);
    testing::faults::failSyncOf(std::string(failing) == "target's folder" ? tmp / "to" : tmp / "from");
    auto moved = transferFolder(src, target, true);
    testing::faults::failSyncOf("");
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().message.starts_with("move failed")) << moved.error().message;
    EXPECT_EQ(listing(src), whole);
    EXPECT_FALSE(fs::exists(target));
  }
}

// A copy leaves out the staging folders of moves into place at every depth: a pack holding a
// server's folder carries none of that server's cut work along.
TEST(Transfer, ACopyLeavesStagingFoldersOut) {
  testing::TempDir tmp;
  const std::string src = tmp / "pack";
  writeTree(src, 2);
  fs::create_directories(src + "/.mavol-staging-00aa/old");
  fs::create_directories(src + "/world/.mavol-staging-11bb/new");
  std::ofstream(src + "/world/.mavol-staging-11bb/new/level.dat") << "staged";
  auto copied = transferFolder(src, tmp / "copy", false, {});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(listing(tmp / "copy"), (Lines{"server.properties file 7", "world dir", "world/chunk0 file 4096",
                                          "world/chunk1 file 4096"}));
}

// The plan of a copy names every folder and file a copy takes, and the check finds each one a
// copy lost or holds short, or holds as something else.
TEST(CopyPlan, TheCheckFindsWhatTheCopyLost) {
  mavol::testing::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src + "/world/region");
  fs::create_directories(src + "/.mavol-staging-0a0b0c0d0e0f/old");
  std::ofstream(src + "/server.jar") << "jar";
  std::ofstream(src + "/world/region/r0") << "terrain";
  fs::create_symlink("server.jar", src + "/latest.jar");
  auto plan = planCopy(src);
  ASSERT_TRUE(plan) << plan.error().message;
  std::set<std::string> planned;
  for (const auto& e : *plan) planned.insert(e.rel + (e.dir ? "/" : " " + std::to_string(e.size)));
  EXPECT_EQ(planned, (std::set<std::string>{"server.jar 3", "world/", "world/region/", "world/region/r0 7"}));

  auto t = transferFolder(src, dst, false);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(checkCopy(dst, *plan, dst));
  std::ofstream(dst + "/world/region/r0") << "ter";
  EXPECT_EQ(checkCopy(dst, *plan, dst).error().message, dst + "/world/region/r0 holds 3 of 7 bytes in the copy");
  fs::remove_all(dst + "/world/region");
  EXPECT_EQ(checkCopy(dst, *plan, dst).error().message, dst + "/world/region is missing from the copy");
  fs::remove_all(dst + "/world");
  std::ofstream(dst + "/world") << "";
  EXPECT_EQ(checkCopy(dst, *plan, dst).error().message, dst + "/world is not a folder in the copy");
}

// The second plan of a moved source is compared with the first in each thing recorded of a file
// on its own: a plan that differs from the folder in only one of them tells that file changed. A
// file system that keeps no change time has only the others to tell by.
TEST(CopyPlan, EachThingRecordedOfAFileIsComparedOnItsOwn) {
  mavol::testing::TempDir tmp;
  const std::string src = tmp / "src";
  writeTree(src, 1);
  auto plan = planCopy(src, true);
  ASSERT_TRUE(plan) << plan.error().message;
  auto dir = files::openFolder(src);
  ASSERT_TRUE(dir);
  auto told = [&](const Plan& p) {
    auto what = changedSince(dir->get(), p, true, src);
    return what ? *what : "error: " + what.error().message;
  };
  ASSERT_EQ(told(*plan), "");
  const auto at = std::find_if(plan->begin(), plan->end(), [](const PlanEntry& e) { return e.rel == "world/chunk0"; });
  ASSERT_NE(at, plan->end());
  struct Case {
    const char* what;
    std::function<void(PlanEntry&)> differ;
  } cases[] = {
      {"size", [](PlanEntry& e) { ++e.size; }},
      {"inode", [](PlanEntry& e) { ++e.ino; }},
      {"modification time", [](PlanEntry& e) { --e.mtime.tv_sec; }},
      {"change time", [](PlanEntry& e) { --e.ctime.tv_sec; }},
      {"link", [](PlanEntry& e) { e.link = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Plan other = *plan;
    c.differ(other[static_cast<size_t>(at - plan->begin())]);
    EXPECT_EQ(told(other), "world/chunk0 changed");
  }
}

int acrossFileSystems(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string messageOf(const Status& st) { return st ? "no error" : st.error().message; }

std::string changedText(const std::string& src, const std::string& what) {
  return "files in " + src + " changed while Mavol copied them (" + what +
         "), so Mavol kept that folder as it is and removed nothing from it: import it again once nothing "
         "writes to it";
}

// A move's source, planned before its copy and changed after it in any way the copy missed, stays
// where it is as the writer left it, and the import is never made whole; one as planned goes.
TEST(MovedSource, OnlyASourceAsItWasCopiedIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string what;  // "" where it is as planned
  } cases[] = {
      {"as planned", [](const std::string&) {}, ""},
      {"a file added", [](const std::string& s) { std::ofstream(s + "/world/new") << "n"; }, "world/new is new"},
      {"a file removed", [](const std::string& s) { fs::remove(s + "/world/chunk1"); }, "world/chunk1 is gone"},
      {"a link added", [](const std::string& s) { fs::create_symlink("world", s + "/level"); }, "level is new"},
      {"a file replaced by one of its size and times",
       [](const std::string& s) {
         struct stat st;
         ASSERT_EQ(::stat((s + "/server.properties").c_str(), &st), 0);
         std::ofstream(s + "/other") << "motd=x\n";
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (s + "/other").c_str(), times, 0), 0);
         fs::rename(s + "/other", s + "/server.properties");
       },
       "server.properties changed"},
      {"a modification time set back",
       [](const std::string& s) {
         const timespec times[2] = {{978307200, 0}, {978307200, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (s + "/world/chunk0").c_str(), times, 0), 0);
       },
       "world/chunk0 changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mavol::testing::TempDir tmp;
    const std::string src = tmp / "src";
    writeTree(src, 2);
    auto plan = planCopy(src, true);
    ASSERT_TRUE(plan) << plan.error().message;
    TransferHooks hooks;
    hooks.rename = acrossFileSystems;
    auto t = transferFolder(src, tmp / "copy", true, hooks);
    ASSERT_TRUE(t && !t->renamed);
    c.change(src);
    const Lines written = listing(src);
    files::SetAsides records(tmp / "records");
    int made = 0;
    std::optional<Error> left;
    Status st = removeMovedSource(records, 3, src, *plan, [&] { return ++made, ok(); }, left);
    EXPECT_FALSE(left);
    EXPECT_TRUE(names(tmp / "records").empty()) << "no record is left";
    if (c.what.empty()) {
      EXPECT_TRUE(st) << messageOf(st);
      EXPECT_EQ(made, 1);
      EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"copy", "records"}));
    } else {
      EXPECT_EQ(messageOf(st), changedText(src, c.what));
      EXPECT_EQ(made, 0) << "never made whole";
      EXPECT_EQ(listing(src), written);
      EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"copy", "records", "src"})) << "nothing set aside";
    }
  }
}

// A writer that held a file open writes on after the source is set aside, out of reach by its path:
// the source is planned again through the folder itself then, and goes back to its place.
int heldFile = -1;
TEST(MovedSource, AWriteThroughAnOpenFileAfterTheSetAsideKeepsTheSource) {
  mavol::testing::TempDir tmp;
  const std::string src = tmp / "src";
  writeTree(src, 2);
  auto plan = planCopy(src, true);
  ASSERT_TRUE(plan);
  TransferHooks hooks;
  hooks.rename = acrossFileSystems;
  ASSERT_TRUE(transferFolder(src, tmp / "copy", true, hooks));
  heldFile = ::open((src + "/world/chunk0").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(heldFile, 0);
  files::setDeleteCutHook([](std::string_view step) {
    if (step == "set aside") {
      EXPECT_EQ(::write(heldFile, "more", 4), 4);
    }
    return false;
  });
  files::SetAsides records(tmp / "records");
  std::optional<Error> left;
  Status st = removeMovedSource(records, 3, src, *plan, [] { return ok(); }, left);
  files::setDeleteCutHook(nullptr);
  ::close(heldFile);
  EXPECT_EQ(messageOf(st), changedText(src, "world/chunk0 changed"));
  EXPECT_EQ(fs::file_size(src + "/world/chunk0"), 4100u);
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"copy", "records", "src"}));
  EXPECT_TRUE(names(tmp / "records").empty());
}

// A removal cut once the import was whole leaves the source set aside with its record. The next start
// acts on it as the import tells, and on nothing a record does not name.
TEST(MovedSource, WhatACutLeftIsFinishedAsTheImportTells) {
  struct Case {
    std::optional<MovedCopy> copy;  // nullopt: the import's state can't be read now
    std::optional<MovedSourceEnd::How> how;
    bool asideStays, recordStays;
    bool taken = false;  // another folder stands at the source's name meanwhile
  } cases[] = {
      {MovedCopy::Whole, MovedSourceEnd::Removed, false, false},
      {MovedCopy::Unfinished, MovedSourceEnd::PutBack, false, false},
      {MovedCopy::Unknown, MovedSourceEnd::Left, true, false},
      {MovedCopy::Foreign, MovedSourceEnd::Left, true, false},
      {std::nullopt, std::nullopt, true, true},
      // A put-back that fails keeps its record for a later try.
      {MovedCopy::Unfinished, MovedSourceEnd::Kept, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how ? int(*c.how) : -1);
    mavol::testing::TempDir tmp;
    const std::string src = tmp / "src";
    writeTree(src, 2);
    const Lines whole = listing(src);
    for (const char* planted : {".src.removing-0badf00d", ".mavol-deleting-3-0badf00d"})
      fs::create_directories(tmp / (std::string(planted) + "/keep"));
    auto plan = planCopy(src, true);
    ASSERT_TRUE(plan);
    TransferHooks hooks;
    hooks.rename = acrossFileSystems;
    ASSERT_TRUE(transferFolder(src, tmp / "copy", true, hooks));
    files::setDeleteCutHook([](std::string_view step) { return step == "committed"; });
    files::SetAsides records(tmp / "records");
    std::optional<Error> left;
    Status st = removeMovedSource(records, 3, src, *plan, [] { return ok(); }, left);
    files::setDeleteCutHook(nullptr);
    ASSERT_TRUE(st) << messageOf(st);
    ASSERT_EQ(names(tmp / "records").size(), 1u);
    std::string aside;
    for (const auto& n : names(tmp.path()))
      if (n.starts_with(".mavol-deleting-3-") && n != ".mavol-deleting-3-0badf00d") aside = tmp / n;
    ASSERT_FALSE(aside.empty());

    if (c.taken) fs::create_directories(src + "/someone");
    std::vector<int64_t> asked;
    auto ends = finishMovedSources(records, [&](const files::SetAside& d) {
      asked.push_back(d.id);
      EXPECT_EQ(d.dir + "/" + d.name, src);
      return c.copy;
    });
    EXPECT_EQ(asked, std::vector<int64_t>{3});
    ASSERT_EQ(ends.size(), c.how ? 1u : 0u);
    if (c.how) {
      EXPECT_EQ(ends[0].how, *c.how);
      EXPECT_EQ(ends[0].source, src);
      EXPECT_EQ(ends[0].aside, aside);
      std::string why;
      if (c.copy == MovedCopy::Unknown) why = "it holds the old folder " + src + " of a move whose copy Mavol can't tell whole";
      if (c.copy == MovedCopy::Foreign) why = "it is not the folder that import moved";
      if (c.taken) why = "it couldn't be put back at " + src + ": ";
      EXPECT_TRUE(ends[0].why.starts_with(why)) << ends[0].why;
    }
    EXPECT_EQ(fs::exists(aside), c.asideStays);
    EXPECT_EQ(names(tmp / "records").size(), c.recordStays ? 1u : 0u);
    if (c.how == MovedSourceEnd::PutBack) {
      EXPECT_EQ(listing(src), whole);
    } else {
      EXPECT_EQ(fs::exists(src), c.taken);
    }
    for (const char* planted : {".src.removing-0badf00d", ".mavol-deleting-3-0badf00d"})
      EXPECT_TRUE(fs::exists(tmp / (std::string(planted) + "/keep"))) << planted;
  }
}

}  // namespace
}  // namespace mavol::importer
