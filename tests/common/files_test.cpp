#include "common/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/dirs.hpp"
#include "common/setaside.hpp"
#include "common/text.hpp"
#include "importer/fifo_guard.hpp"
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
  Fd dir(::open((tmp / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// Makes the file undeletable: immutable for root (who may unlink anything), its folder read-only
// for anyone else. False where the file system has no immutable flag.
bool lock(int dirFd, const char* file, bool on) {
  if (geteuid() != 0) return ::fchmod(dirFd, on ? 0500 : 0700) == 0;
  Fd fd(::openat(dirFd, file, O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(Files, RemoveTreeRefusesNamesThatAreNotOneEntry) {
  TempDir tmp;
  fs::create_directories(tmp / "d/sub");
  std::ofstream(tmp / "d/sub/f") << "x";
  Fd d(::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  using namespace std::string_literals;
  for (std::string bad : {""s, "."s, ".."s, "sub/f"s, "/"s, ".\0"s, "..\0"s, "sub\0"s}) {
    auto r = removeTreeAt(d.get(), bad, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "refusing to remove " + quote(bad));
  }
  EXPECT_EQ(entries(tmp / "d/sub"), 1u);
  EXPECT_TRUE(removeTreeAt(d.get(), "missing", "missing"));
}

// A chain of `depth` folders "d" under dirFd/name, with a file and a link to `outside` at every
// `every`-th level. Returns the folder at level `keepAt` (-1: none).
Fd deepTree(int dirFd, const char* name, int depth, int every, const std::string& outside,
            int keepAt = -1) {
  Fd kept;
  EXPECT_EQ(::mkdirat(dirFd, name, 0755), 0);
  Fd cur(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && cur.get() >= 0; ++i) {
    if (i % every == 0) {
      Fd f(::openat(cur.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      EXPECT_GE(f.get(), 0);
      EXPECT_EQ(::symlinkat(outside.c_str(), cur.get(), "link"), 0);
    }
    if (i == keepAt) kept = Fd(::dup(cur.get()));
    EXPECT_EQ(::mkdirat(cur.get(), "d", 0755), 0) << i;
    cur = Fd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  EXPECT_GE(cur.get(), 0);
  return kept;
}

// Far deeper than the open-file limit (and than any path the kernel takes); links are removed,
// never followed. On a memory file system where there is one: the test is about depth, and
// thousands of folder removals on a busy disk are slow.
TEST(Files, RemoveTreeWalksAnyDepth) {
  TempDir tmp(fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  fs::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside/keep") << "keep";
  Fd top(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  deepTree(top.get(), "tree", 30000, 1000, tmp / "outside");
  auto removed = removeTreeAt(top.get(), "tree", "tree");
  ASSERT_TRUE(removed) << removed.error().message.substr(0, 200);
  EXPECT_EQ(entries(tmp.path()), 1u);
  EXPECT_EQ(entries(tmp / "outside"), 1u);
}

// A file that cannot go stops the removal, which says which one; a second run after it is freed
// finishes.
TEST(Files, RemoveTreeReportsWhatStaysBehind) {
  TempDir tmp;
  Fd top(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd locked = deepTree(top.get(), "tree", 50, 10, tmp / "outside", 40);
  if (!lock(locked.get(), "file", true)) GTEST_SKIP() << "no way to make a file undeletable here";
  auto failed = removeTreeAt(top.get(), "tree", "tree");
  lock(locked.get(), "file", false);
  ASSERT_FALSE(failed);
  std::string where = "tree";
  for (int i = 0; i < 40; ++i) where += "/d";
  EXPECT_EQ(failed.error().message.rfind("remove " + where + "/file: ", 0), 0u)
      << failed.error().message;
  EXPECT_TRUE(fs::exists(tmp / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(where.replace(0, 4, tmp / "tree") + "/d/link")));

  auto again = removeTreeAt(top.get(), "tree", "tree");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(entries(tmp.path()), 0u);
}

// Only regular files within the cap are read; anything else is told apart without blocking.
TEST(Files, CappedReadsOfRegularFilesOnly) {
  TempDir tmp;
  const std::string root = tmp.path();
  std::ofstream(tmp / "ten") << "0123456789";
  fs::create_directory(tmp / "sub");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_symlink("ten", tmp / "inside");
  fs::create_symlink("/dev/null", tmp / "null");
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  struct Case {
    std::string rel;
    size_t cap;
    ReadStatus beneath, byPath;  // readRegularBeneath, readRegular
  } cases[] = {
      {"ten", 10, ReadStatus::Ok, ReadStatus::Ok},
      {"ten", 9, ReadStatus::TooLarge, ReadStatus::TooLarge},
      {"pipe", 10, ReadStatus::NotRegular, ReadStatus::NotRegular},
      {"sub", 10, ReadStatus::Absent, ReadStatus::Absent},
      {"missing", 10, ReadStatus::Absent, ReadStatus::Absent},
      {"inside", 10, ReadStatus::Ok, ReadStatus::Absent},  // by path, a link is not followed
      {"null", 10, ReadStatus::Absent, ReadStatus::Absent},  // beneath, the link leads out
      {"../" + fs::path(root).filename().string() + "/ten", 10, ReadStatus::Absent, ReadStatus::Ok},
  };
  mavol::testing::returnsPromptly(
      [&] {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.rel);
          auto beneath = readRegularBeneath(dir.get(), c.rel, c.cap);
          EXPECT_EQ(beneath.status, c.beneath);
          EXPECT_EQ(beneath.text, c.beneath == ReadStatus::Ok ? "0123456789" : "");
          EXPECT_EQ(readRegular(tmp / c.rel, c.cap).status, c.byPath);
        }
        EXPECT_EQ(readRegular("/dev/null", 10).status, ReadStatus::NotRegular);
        // The reader that passes through no link at all holds to the same rules.
        EXPECT_EQ(readBeneath(dir.get(), "ten", 10).value(), std::optional<std::string>("0123456789"));
        EXPECT_EQ(readBeneath(dir.get(), "ten", 9).error().message, "open ten: larger than 9 bytes");
        EXPECT_EQ(readBeneath(dir.get(), "pipe", 10).error().message, "open pipe: not a regular file");
      },
      {tmp / "pipe"});
}

// Identity along the real paths: links and other spellings reach the same folders, and a name
// that merely starts like another is no folder inside it.
TEST(Files, FolderOverlap) {
  TempDir tmp;
  fs::create_directories(tmp / "srv/world/region");
  fs::create_directories(tmp / "srv2");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "srv", tmp / "link");
  fs::create_directory_symlink("srv/world", tmp / "relative");
  struct Case {
    std::string folder, other;
    FolderOverlap want;
  } cases[] = {
      {"srv", "srv", FolderOverlap::Same},
      {"srv/./world/..", "srv", FolderOverlap::Same},
      {"srv/world/region", "srv", FolderOverlap::Inside},
      {"srv", "srv/world/region", FolderOverlap::Holds},
      {"srv2", "srv", FolderOverlap::None},
      {"srv", "other", FolderOverlap::None},
      {"link", "srv", FolderOverlap::Same},
      {"link/world", "srv", FolderOverlap::Inside},
      {"relative", "link", FolderOverlap::Inside},
      {"srv", "relative/region", FolderOverlap::Holds},
      {"missing", "srv", FolderOverlap::None},
      {"srv", "srv/missing", FolderOverlap::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " against " + c.other);
    EXPECT_EQ(folderOverlap(tmp / c.folder, tmp / c.other), c.want);
  }
}

// Chains found once: a folder still to be made stands by the names below its nearest existing
// folder, and nothing that exists lies inside one.
TEST(Files, FolderOverlapOfChains) {
  TempDir tmp;
  fs::create_directories(tmp / "srv/world");
  fs::create_directory_symlink(tmp / "srv", tmp / "link");
  struct Case {
    std::string folder, other;
    FolderOverlap want;
  } cases[] = {
      {"srv", "srv", FolderOverlap::Same},
      {"srv/world", "link", FolderOverlap::Inside},
      {"srv/new", "link/new", FolderOverlap::Same},
      {"srv/new/deeper", "srv/new", FolderOverlap::Inside},
      {"srv/new", "srv/new/deeper", FolderOverlap::Holds},
      {"srv/new", "srv", FolderOverlap::Inside},
      {"link", "srv/new", FolderOverlap::Holds},
      {"srv/new", "srv/newer", FolderOverlap::None},
      {"srv/world", "srv/new", FolderOverlap::None},
      {"srv/new", "srv/world", FolderOverlap::None},
      {"srv/world/../new", "srv/new", FolderOverlap::Same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " against " + c.other);
    EXPECT_EQ(folderOverlap(folderChain(tmp / c.folder), folderChain(tmp / c.other)), c.want);
  }
  EXPECT_EQ(folderOverlap(folderChain(""), folderChain(tmp / "srv")), FolderOverlap::None);
  EXPECT_TRUE(folderChain(tmp / "srv/world/region").missing == std::vector<std::string>{"region"});
}

// A folder's identity is the same through any path that reaches it and another folder's differs.
TEST(Files, FolderIdentityFollowsTheFolderNotItsPath) {
  TempDir tmp;
  fs::create_directories(tmp / "srv");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "srv", tmp / "link");
  auto idOf = [&](const std::string& rel) {
    Fd fd(::open((tmp / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd) << rel;
    auto id = folderIdentity(fd.get(), rel);
    EXPECT_TRUE(id) << rel;
    return id.value_or(FolderIdentity{});
  };
  EXPECT_TRUE(identifies(idOf("srv"), idOf("link")));
  EXPECT_FALSE(identifies(idOf("srv"), idOf("other")));
  EXPECT_EQ(idOf("srv").fsid, idOf("other").fsid);
  EXPECT_EQ(idOf("srv").volume, idOf("other").volume);
}

FolderIdentity marked(std::string marker) {
  FolderIdentity id;
  id.marker = std::move(marker);
  return id;
}

// Every text form reads back as written (the one stored before volumes were known, the one with
// the volume, and a marker's); nothing else reads as one.
TEST(Files, IdentityTextReadsBackInEveryForm) {
  const std::string uuid = "3f1c6a0e-8d2b-4c5e-9a7f-0b1c2d3e4f50";
  const std::string marker = "0123456789abcdef0123456789abcdef", upper = "0123456789ABCDEF0123456789ABCDEF";
  const struct {
    std::string text;
    std::optional<FolderIdentity> want;
  } cases[] = {
      {"1792:128", FolderIdentity{"", 1792, 128}},
      {"0:2", FolderIdentity{"", 0, 2}},
      {uuid + ":1793:128", FolderIdentity{uuid, 1793, 128}},
      {"abcd-1234:0:7", FolderIdentity{"abcd-1234", 0, 7}},  // a FAT volume's serial
      {"", std::nullopt},
      {":", std::nullopt},
      {"1:", std::nullopt},
      {":2", std::nullopt},
      {"x:2", std::nullopt},
      {"1:-2", std::nullopt},
      {"1:2 ", std::nullopt},
      {"18446744073709551616:1", std::nullopt},
      {":1:2", std::nullopt},
      {"ABCD-1234:1:2", std::nullopt},
      {"volume:1:2", std::nullopt},
      {uuid + ":x:2", std::nullopt},
      {uuid + ":1:2:3", std::nullopt},
      {"marker:" + marker, marked(marker)},
      {"marker:" + marker.substr(1), std::nullopt},
      {"marker:" + marker + "0", std::nullopt},
      {"marker:" + upper, std::nullopt},
      {"marker:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIdentity(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(identityText(*c.want), c.text);
    }
  }
}

// A stored identity names the folder seen now by its volume where both know it, f_fsid counting
// unless it is the device number; by f_fsid, as before volumes were known, where either lacks it;
// by the marker alone where either has one.
TEST(Files, StoredIdentityNamesTheFolderSeenNow) {
  const std::string v = "3f1c6a0e-8d2b-4c5e-9a7f-0b1c2d3e4f50", w = "77aa0b9c-1d2e-4f30-8a41-5b6c7d8e9f01";
  auto now = [](std::string volume, uint64_t fsid, uint64_t ino, bool fsidIsDevice) {
    return FolderIdentity{std::move(volume), fsid, ino, fsidIsDevice};
  };
  const std::string m(32, 'a'), n(32, 'b');
  auto withMarker = [](FolderIdentity id, const std::string& marker) {
    id.marker = marker;
    return id;
  };
  const struct {
    const char* what;
    FolderIdentity stored, now;
    bool same;
  } cases[] = {
      {"stored before volumes, seen on its file system", {"", 1792, 128}, now(v, 1792, 128, true), true},
      {"stored before volumes, another file system at its path", {"", 1792, 128}, now(v, 1793, 128, true), false},
      {"a disk numbered anew whose f_fsid is its device number", {v, 1792, 128}, now(v, 1793, 128, true), true},
      {"another subvolume of the same volume", {v, 5, 256}, now(v, 6, 256, false), false},
      {"another volume", {v, 1792, 128}, now(w, 1792, 128, true), false},
      {"another folder of the volume", {v, 1792, 128}, now(v, 1792, 129, true), false},
      {"its volume unread now, the same file system", {v, 1792, 128}, now("", 1792, 128, true), true},
      {"its volume unread now, another file system", {v, 1792, 128}, now("", 1793, 128, true), false},
      {"no volume either side", {"", 0, 5}, now("", 0, 5, false), true},
      {"a marker, the same one seen", marked(m), withMarker(now("", 0, 9, false), m), true},
      {"a marker, another one seen", marked(m), withMarker(now("", 0, 9, false), n), false},
      {"a marker, none seen", marked(m), now("", 0, 9, false), false},
      {"no marker, one seen", {"", 0, 9}, withMarker(now("", 0, 9, false), m), false},
  };
  for (const auto& c : cases) EXPECT_EQ(identifies(c.stored, c.now), c.same) << c.what;
}

// A folder's marker reads back as written, a new one replacing it; what stands at its name but is
// no small file of its own (a link to one, a pipe, one too long, another text) is none.
TEST(Files, AFolderMarkerIsOnlyTheFolderOwnSmallFile) {
  TempDir tmp;
  const std::string dir = tmp.path(), at = dir + "/" + std::string(kFolderMarkerName);
  auto fd = openFolder(dir);
  ASSERT_TRUE(fd);
  EXPECT_EQ(folderMarker(fd->get()), "");
  auto first = writeFolderMarker(fd->get(), dir);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(folderMarker(fd->get()), *first);
  auto second = writeFolderMarker(fd->get(), dir);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(folderMarker(fd->get()), *second);
  EXPECT_EQ(modeOf(at), 0644u);

  const std::string id(32, 'c');
  auto writeFile = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a marker", [&] { writeFile(dir + "/elsewhere", id + "\n"); fs::create_symlink(dir + "/elsewhere", at); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"one digit too many", [&] { writeFile(at, id + "c\n"); }},
      {"upper-case digits", [&] { writeFile(at, std::string(32, 'C') + "\n"); }},
      {"a long file", [&] { writeFile(at, id + std::string(1 << 16, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(at);
    c.plant();
    EXPECT_EQ(folderMarker(fd->get()), "");
  }
}

// A chain found before its folder was made (an install's) meets chains found once it exists: of
// that folder, of one inside it, of one holding it; a sibling made since does not.
TEST(Files, FolderChainFoundBeforeTheFolderWasMade) {
  TempDir tmp;
  fs::create_directories(tmp / "srv");
  const auto before = folderChain(tmp / "srv/new/game");
  fs::create_directories(tmp / "srv/new/game/world");
  fs::create_directories(tmp / "srv/new/other");
  fs::create_directory_symlink(tmp / "srv/new", tmp / "link");
  struct Case {
    std::string other;
    FolderOverlap want;
  } cases[] = {
      {"srv/new/game", FolderOverlap::Same},
      {"link/game", FolderOverlap::Same},
      {"srv/new/game/world", FolderOverlap::Holds},
      {"srv/new/game/world/later", FolderOverlap::Holds},
      {"srv/new", FolderOverlap::Inside},
      {"srv/new/other", FolderOverlap::None},
      {"srv/new/gamer", FolderOverlap::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    const auto after = folderChain(tmp / c.other);
    EXPECT_EQ(folderOverlap(before, after), c.want);
    const FolderOverlap reverse = c.want == FolderOverlap::Holds    ? FolderOverlap::Inside
                                  : c.want == FolderOverlap::Inside ? FolderOverlap::Holds
                                                                    : c.want;
    EXPECT_EQ(folderOverlap(after, before), reverse);
  }
}

// An archive made in the same second as another (by another copy of the program, while this one
// was being written) takes the next free name when whole: both are kept, and nothing temporary
// is left.
TEST(Files, ArchivesTakeTheFirstFreeNameOnceWhole) {
  TempDir tmp;
  auto dir = openFolder(tmp.path());
  ASSERT_TRUE(dir);
  auto nameFor = [](std::string stem) {
    return [stem](int n) { return n == 1 ? stem : stem + "-" + std::to_string(n); };
  };
  auto written = writeAtomicToFree(dir->get(), tmp.path(), nameFor("a.zip"), [&](int fd) -> Status {
    std::ofstream(tmp / "a.zip") << "theirs";
    return writeAll(fd, "mine", "archive");
  });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, "a.zip-2");
  EXPECT_EQ(*readFile(tmp / "a.zip"), "theirs");
  EXPECT_EQ(*readFile(tmp / "a.zip-2"), "mine");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "a.zip-2"}));
}

// A file system may refuse the no-replace flag (NFS answers EINVAL): the rename is then made
// plainly; any other error is the rename's.
std::vector<unsigned> flagsSeen;
int refusedWith = 0;
int flagRefused(int from, const char* a, int to, const char* b, unsigned flags) {
  flagsSeen.push_back(flags);
  if (flags != 0 && refusedWith != 0) {
    errno = refusedWith;
    return -1;
  }
  return ::renameat2(from, a, to, b, flags);
}

TEST(Files, RenameToFreeFallsBackWhereTheFlagIsRefused) {
  struct Case {
    int refused;
    std::vector<unsigned> calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, {RENAME_NOREPLACE}, ""},
      {EINVAL, {RENAME_NOREPLACE, 0}, ""},
      {ENOSYS, {RENAME_NOREPLACE, 0}, ""},
      {EOPNOTSUPP, {RENAME_NOREPLACE, 0}, ""},
      {EACCES, {RENAME_NOREPLACE}, "rename snap: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    TempDir tmp;
    fs::create_directories(tmp / ".snap.tmp-0/sub");
    auto dir = openFolder(tmp.path());
    ASSERT_TRUE(dir);
    flagsSeen.clear();
    refusedWith = c.refused;
    auto st = renameToFree(dir->get(), ".snap.tmp-0", "snap", "snap", flagRefused);
    EXPECT_EQ(st ? "" : st.error().message, c.error);
    EXPECT_EQ(flagsSeen, c.calls);
    EXPECT_EQ(fs::exists(tmp / "snap/sub"), c.error.empty());
  }
  // With the flag, a name taken meanwhile is never replaced.
  TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b/kept");
  auto dir = openFolder(tmp.path());
  auto st = renameToFree(dir->get(), "a", "b", "b");
  EXPECT_EQ(st ? "" : st.error().message, "rename b: file exists");
  EXPECT_TRUE(fs::exists(tmp / "b/kept"));
}

// Where the flag is refused, a file or folder another copy placed at the name meanwhile is never
// replaced either, and a free name is taken as with the flag.
TEST(Files, RenameToFreeWithoutTheFlagNeverReplaces) {
  refusedWith = EINVAL;
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    TempDir tmp;
    auto make = [&](const fs::path& p, const std::string& text) {
      if (folder) fs::create_directories(p);
      std::ofstream(folder ? p / "f" : p) << text;
    };
    auto readText = [](const fs::path& p) { return readFile(p).value_or(""); };
    make(tmp / "a", "mine");
    make(tmp / "b", "theirs");
    auto dir = openFolder(tmp.path());
    ASSERT_TRUE(dir);
    auto st = renameToFree(dir->get(), "a", "b", "b", flagRefused);
    EXPECT_EQ(st ? "" : st.error().message, "rename b: file exists");
    EXPECT_EQ(readText(folder ? tmp / "b/f" : tmp / "b"), "theirs");
    EXPECT_EQ(readText(folder ? tmp / "a/f" : tmp / "a"), "mine");

    st = renameToFree(dir->get(), "a", "c", "c", flagRefused);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_EQ(readText(folder ? tmp / "c/f" : tmp / "c"), "mine");
  }
  refusedWith = 0;
}

// Another copy takes the free name between the search and the rename: what it placed there stays,
// and the rename passes to the next free name, with the flag and without it.
int takenMeanwhile(int from, const char* a, int to, const char* b, unsigned flags) {
  struct stat st;
  if (std::string_view(b) == "b-2" && ::fstatat(to, b, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int fd = ::openat(to, b, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  }
  return flagRefused(from, a, to, b, flags);
}

TEST(Files, AFreeNameTakenBeforeTheRenamePassesToTheNext) {
  for (int refused : {0, EINVAL}) {
    SCOPED_TRACE(refused);
    refusedWith = refused;
    TempDir tmp;
    std::ofstream(tmp / "b") << "first";
    std::ofstream(tmp / ".b.tmp-0") << "mine";
    auto dir = openFolder(tmp.path());
    ASSERT_TRUE(dir);
    auto name = renameToFirstFree(dir->get(), tmp.path(), ".b.tmp-0",
                                  [](int n) { return n == 1 ? std::string("b") : "b-" + std::to_string(n); },
                                  takenMeanwhile);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, "b-3");
    EXPECT_EQ(readFile(tmp / "b-2").value_or(""), "theirs");
    EXPECT_EQ(readFile(tmp / "b-3").value_or(""), "mine");
    EXPECT_EQ(readFile(tmp / "b").value_or(""), "first");
    EXPECT_FALSE(fs::exists(tmp / ".b.tmp-0"));
  }
  refusedWith = 0;
}

// Each FileLock is a holder of its own, within one process too. A refused exclusive attempt
// keeps the shared hold it had, and the exclusive one turns shared without letting go.
TEST(Files, FileLockSharedForLifeExclusiveWhenAlone) {
  TempDir tmp;
  const std::string path = tmp / "mavol.lock";
  auto first = FileLock::open(path);
  auto second = FileLock::open(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->tryExclusive(), true);
  EXPECT_EQ(second->tryExclusive(), false);
  ASSERT_TRUE(first->share());
  EXPECT_EQ(second->tryExclusive(), false);
  ASSERT_TRUE(second->share());
  EXPECT_EQ(first->tryExclusive(), false);  // second holds it shared
  *second = FileLock();
  {
    auto third = FileLock::open(path);
    EXPECT_EQ(third->tryExclusive(), false);  // first still holds it shared
  }
  *first = FileLock();
  auto fourth = FileLock::open(path);
  EXPECT_EQ(fourth->tryExclusive(), true);
}

// A delete: its record exists while the thing is set aside, and goes with it; a failed commit
// puts the thing back under its name; a missing name leaves the commit alone.
TEST(SetAsides, ADeleteRecordsItsSetAsideUntilItIsGone) {
  TempDir tmp;
  const std::string dir = tmp / "things", records = tmp / "deleting";
  fs::create_directories(dir + "/world/region");
  std::ofstream(dir + "/world/region/r0") << "terrain";
  fs::create_symlink("/etc", dir + "/world/etc");
  auto fd = openFolder(dir);
  ASSERT_TRUE(fd);
  SetAsides asides(records);
  SetAside what{"server", 7, dir, "world", ""};

  std::vector<std::string> seen;
  auto failed = asides.remove(fd->get(), what, [&]() -> Status {
    for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename().string());
    const auto pending = asides.pending();
    EXPECT_EQ(pending.size(), 1u);
    if (!pending.empty()) {
      EXPECT_EQ(pending[0].kind, "server");
      EXPECT_EQ(pending[0].id, 7);
      EXPECT_EQ(pending[0].name, "world");
      EXPECT_EQ(seen, std::vector<std::string>{pending[0].aside});
      EXPECT_EQ(setAsideRecord(pending[0].aside), 7);
    }
    return fail("disk full");
  });
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(fs::exists(dir + "/world/region/r0")) << "put back";
  EXPECT_TRUE(asides.pending().empty());

  int commits = 0;
  ASSERT_TRUE(asides.remove(fd->get(), what, [&] { ++commits; return ok(); }));
  EXPECT_EQ(entries(dir), 0u);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(asides.pending().empty());
  EXPECT_EQ(entries(records), 0u);
  ASSERT_TRUE(asides.remove(fd->get(), what, [&] { ++commits; return ok(); }));
  EXPECT_EQ(commits, 2);
}

// Only records of the form it writes count: a foreign file, one naming a set-aside of another
// form, one under another record's name, or a cut write of one is not a delete under way.
TEST(SetAsides, OnlyWellFormedRecordsArePending) {
  TempDir tmp;
  const std::string records = tmp / "deleting";
  fs::create_directories(records);
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(records + "/" + name) << text; };
  write("backup.mavol-deleting-3-0123abcd",
        R"({"kind":"backup","id":3,"dir":"/d","name":"b.zip","aside":".mavol-deleting-3-0123abcd"})");
  write("backup.mavol-deleting-4-0123abcd",
        R"({"kind":"backup","id":4,"dir":"/d","name":"b.zip","aside":".mavol-deleting-3-0123abcd"})");
  write("server.mavol-deleting-5-0123abcd",
        R"({"kind":"server","id":5,"dir":"/d","name":"x","aside":"../../etc"})");
  write("notes.txt", "not a record");
  write(".backup.mavol-deleting-6-0123abcd.tmp-89abcdef", "{");
  const auto pending = SetAsides(records).pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 3);
  EXPECT_EQ(pending[0].dir, "/d");
  // A record being written (by another copy, say) is passed over while listing, and cleared only
  // where the caller knows no write can be under way.
  EXPECT_TRUE(fs::exists(records + "/.backup.mavol-deleting-6-0123abcd.tmp-89abcdef"));
  SetAsides(records).clearCutWrites();
  EXPECT_FALSE(fs::exists(records + "/.backup.mavol-deleting-6-0123abcd.tmp-89abcdef"));
  EXPECT_TRUE(fs::exists(records + "/backup.mavol-deleting-3-0123abcd"));
  EXPECT_FALSE(setAsideRecord(".mavol-deleting-x-0123abcd"));
  EXPECT_FALSE(setAsideRecord(".mavol-deleting-1-0123ABCD"));
  EXPECT_FALSE(setAsideRecord(".mavol-deleting-1-0123abc"));
}

// Where a record's folder stands at a later start, told by the identity it kept: the folder itself,
// another one at its path or none while the folder above it can't tell (a disk away: the record
// waits), none with the folder above on its file system (gone for good), or not to be opened now.
TEST(SetAsides, ARecordsFolderIsToldByItsIdentityNotItsPath) {
  struct Case {
    const char* how;
    SetAsideFolder::State state;
  } cases[] = {
      {"there", SetAsideFolder::There},
      {"there, no identity kept", SetAsideFolder::There},
      {"another folder at its path", SetAsideFolder::Away},
      {"renamed away, nothing at its path, the folder above there", SetAsideFolder::Gone},
      {"nothing at its path, no identity kept", SetAsideFolder::Gone},
      {"nothing at its path nor above it", SetAsideFolder::Away},
      {"not to be opened", SetAsideFolder::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir tmp;
    const std::string up = tmp / "disk", dir = up + "/things";
    fs::create_directories(dir);
    auto fd = openFolder(dir);
    ASSERT_TRUE(fd);
    auto identity = folderIdentity(fd->get(), dir);
    ASSERT_TRUE(identity);
    const std::string how = c.how;
    SetAside what{"server", 7, dir, "world", ".mavol-deleting-7-0123abcd",
                  how.ends_with("no identity kept") ? "" : identityText(*identity)};
    if (how == "another folder at its path") {
      fs::rename(dir, tmp / "moved");
      fs::create_directories(dir);
    } else if (how.starts_with("renamed away") || how == "nothing at its path, no identity kept") {
      fs::rename(dir, tmp / "moved");
    } else if (how == "nothing at its path nor above it") {
      fs::rename(up, tmp / "moved");
    }
    auto opened = how == "not to be opened" ? Result<Fd>(fail("permission denied")) : openFolder(dir);
    auto found = setAsideFolder(what, std::move(opened));
    EXPECT_EQ(found.state, c.state);
    EXPECT_EQ(found.fd.get() >= 0, c.state == SetAsideFolder::There);
  }
}

TEST(Files, ErrnoText) {
  EXPECT_EQ(errnoText("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(errnoText("mkdir", "/y", EACCES), "mkdir /y: permission denied");
  EXPECT_EQ(errnoText("getwd", "", ENOENT), "getwd: no such file or directory");
}

}  // namespace
}  // namespace mavol::files
