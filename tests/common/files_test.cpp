#include "common/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace mavol::files {
namespace {

namespace fs = std::filesystem;
using mavol::testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, WriteAtomicNewFileGetsModeExactly) {
  TempDir tmp;
  const std::string p = tmp / "new.json";
  ASSERT_TRUE(writeAtomic(p, "hello", 0640));
  EXPECT_EQ(*readFile(p), "hello");
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left behind
}

TEST(Files, WriteAtomicKeepsTheExistingMode) {
  TempDir tmp;
  const std::string p = tmp / "conf.ini";
  std::ofstream(p) << "old contents that are longer";
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(writeAtomic(p, std::string("new\0bytes", 9)));
  EXPECT_EQ(*readFile(p), std::string("new\0bytes", 9));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(writeAtomic(p, ""));
  EXPECT_EQ(*readFile(p), "");
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(Files, WriteAtomicFailureLeavesTargetAndNoTemp) {
  TempDir tmp;
  const std::string dir = tmp / "sub";
  fs::create_directories(dir + "/target-is-dir/x");
  auto r = writeAtomic(dir + "/target-is-dir", "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir + "/target-is-dir/x"));
  EXPECT_EQ(entries(dir), 1u);
  EXPECT_FALSE(writeAtomic(tmp / "missing-dir/file", "x"));
}

// In a folder by descriptor: a link at the name is replaced, never written through, and a
// content writer that fails leaves the old file and no temporary one.
TEST(Files, WriteAtomicAtReplacesALinkAndAbandonsAFailedFill) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  std::ofstream(tmp / "elsewhere") << "keep";
  fs::create_symlink(tmp / "elsewhere", tmp / "dir/copy");
  UniqueFd dir(::open((tmp / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  ASSERT_TRUE(writeAtomicAt(dir.get(), "copy", "new", 0640));
  EXPECT_FALSE(fs::is_symlink(tmp / "dir/copy"));
  EXPECT_EQ(*readFile(tmp / "dir/copy"), "new");
  EXPECT_EQ(modeOf(tmp / "dir/copy"), 0640u);
  EXPECT_EQ(*readFile(tmp / "elsewhere"), "keep");

  auto failed = writeAtomicAt(dir.get(), "copy", [](int fd) -> Status {
    (void)writeAll(fd, "half", "copy");
    return fail("source went away");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "source went away");
  EXPECT_EQ(*readFile(tmp / "dir/copy"), "new");
  EXPECT_EQ(entries(tmp / "dir"), 1u);
}

TEST(Files, ReadFileErrors) {
  TempDir tmp;
  auto r = readFile(tmp / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().message, "open " + (tmp / "absent") + ": no such file or directory");
  auto d = readFile(tmp.path());
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().is(ErrorKind::NotFound));
}

TEST(Files, MakeDirs) {
  TempDir tmp;
  const std::string deep = tmp / "a/b/c";
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(isDir(deep));
  EXPECT_EQ(modeOf(deep) & 0077, 0u);
  ASSERT_TRUE(makeDirs(deep));  // existing: accepted
  std::ofstream(tmp / "file") << "x";
  auto r = makeDirs(tmp / "file/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mkdir " + (tmp / "file") + ": not a directory");
  auto same = makeDirs(tmp / "file");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "mkdir " + (tmp / "file") + ": not a directory");
  EXPECT_TRUE(exists(tmp / "file"));
  EXPECT_FALSE(isDir(tmp / "file"));
}

TEST(Files, ErrnoText) {
  EXPECT_EQ(errnoText("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(errnoText("mkdir", "/y", EACCES), "mkdir /y: permission denied");
  EXPECT_EQ(errnoText("getwd", "", ENOENT), "getwd: no such file or directory");
}

}  // namespace
}  // namespace mavol::files
