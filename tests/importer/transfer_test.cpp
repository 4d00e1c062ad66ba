// A move in a process of its own: onto a second file system for real, and killed at random
// moments, after each of which nothing of the server is lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "importer/transfer.hpp"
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
      if (e.path().filename().string().starts_with(".src.removing-")) fs::remove_all(e.path());
  }
  RecordProperty("source_whole", sourceWhole);
  RecordProperty("target_whole", targetWhole);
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

}  // namespace
}  // namespace mavol::importer
