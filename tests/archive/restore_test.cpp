// unzipInto and restoreTree: archives crafted with python3's zipfile that a restore must refuse,
// each leaving the folder byte for byte as it was (and nothing outside touched), or apply whole;
// the overlay and its modes; corrupt and truncated archives; a rollback whose snapshot loses a file
// while it is copied.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "archive/restore.hpp"
#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "archive/zip.hpp"
#include "archive/hostile_archives.hpp"
#include "support/test_moves.hpp"
#include "tree_fixture.hpp"

namespace mavol::testing {
namespace {

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask = ::umask(022);
    dir = tmp / "srv";
    outside = tmp / "outside";
    writeText(outside + "/secret.txt", "outside");
    writeText(dir + "/keep.txt", "kept");
    writeText(dir + "/world/level.dat", "old level");
    ::chmod((dir + "/world/level.dat").c_str(), 0600);
  }
  void TearDown() override { ::umask(oldMask); }

  TempDir tmp;
  TestMoves moves;
  std::string dir, outside;
  mode_t oldMask = 022;
};

// What a restore did, once its staging is gone.
Status statusOf(Result<archive::Applied>&& r) {
  Status st = r ? ok() : Status(fail(r.error()));
  r = {};
  return st;
}

// An entry of a python zipfile archive: the script line that writes it.
std::string file(const std::string& name, const std::string& data) {
  return "z.writestr(" + quoteArg(name) + ", " + quoteArg(data) + ")\n";
}
std::string link(const std::string& name, const std::string& target) {
  return "i = zipfile.ZipInfo(" + quoteArg(name) + ")\ni.create_system = 3\n"
         "i.external_attr = 0o120777 << 16\nz.writestr(i, " + quoteArg(target) + ")\n";
}

TEST_F(Restore, RefusedArchivesLeaveTheFolderAsItWas) {
  struct Case {
    const char* what;
    std::string entries;
    std::string error;
    std::function<void(const std::string&)> prepare = nullptr;
  };
  const std::vector<Case> cases = {
      {"climbs out", file("good.txt", "x") + file("../x", "evil"), "unsafe path in archive: ../x"},
      {"absolute", file("good.txt", "x") + file("/x", "evil"), "unsafe path in archive: /x"},
      {"dot-dot inside", file("a/../b", "evil"), "unsafe path in archive: a/../b"},
      {"link out", file("good.txt", "x") + link("l", "../outside/secret.txt"),
       "unsafe link in archive: l"},
      {"absolute link out", link("l", "/etc/passwd"), "unsafe link in archive: l"},
      {"link at a parent", file("good.txt", "x") + file("up/secret.txt", "overwritten"),
       "unsafe path in archive: up",
       [&](const std::string& d) { fs::create_directory_symlink(outside, d + "/up"); }},
      {"folder where a file goes", file("good.txt", "x") + file("world", "flat"),
       "open world: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zipPath = tmp / (std::string(c.what) + ".zip");
    pythonZip(zipPath, c.entries);
    if (c.prepare) c.prepare(dir);
    const auto before = treeState(dir);
    const auto outsideBefore = treeState(outside);
    auto st = archive::unzipInto(zipPath, dir, moves.gate);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(treeState(dir), before);
    EXPECT_EQ(treeState(outside), outsideBefore);
    fs::remove(dir + "/up");
  }
}

TEST_F(Restore, CorruptCrcAfterGoodEntriesWritesNothing) {
  const std::string zipPath = tmp / "crc.zip";
  pythonZip(zipPath, file("good.txt", "fine") + file("world/level.dat", "NEWLEVEL-CONTENT"));
  // Flip one byte of the last entry's stored data: its CRC no longer matches.
  std::string bytes = readText(zipPath);
  const size_t at = bytes.find("NEWLEVEL");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  writeText(zipPath, bytes);
  const auto before = treeState(dir);
  auto st = archive::unzipInto(zipPath, dir, moves.gate);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("CRC"), std::string::npos) << st.error().message;
  EXPECT_EQ(treeState(dir), before);
}

// An entry over the size inflated whole is checked as it streams: its data intact but its
// recorded CRC another, stored or deflated, it writes nothing.
TEST_F(Restore, ABadCrcOfALargeEntryWritesNothing) {
  for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
    SCOPED_TRACE(method);
    const std::string zipPath = tmp / (std::string(method) + ".zip");
    pythonZip(zipPath, std::string("import random\n"
                                   "z.writestr('world/level.dat', random.Random(7).randbytes((3 << 20) // 2), "
                                   "compress_type=zipfile.") +
                           method + ")\n");
    // The CRC stands in the local header (offset 14) and again in the central directory.
    std::string bytes = readText(zipPath);
    const std::string crc = bytes.substr(14, 4);
    std::string other = crc;
    other[0] = static_cast<char>(other[0] ^ 1);
    int replaced = 0;
    for (size_t at = bytes.find(crc); at != std::string::npos; at = bytes.find(crc, at + 4), ++replaced)
      bytes.replace(at, 4, other);
    ASSERT_EQ(replaced, 2);
    writeText(zipPath, bytes);
    const auto before = treeState(dir);
    auto st = statusOf(archive::unzipInto(zipPath, dir, moves.gate));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("ZIP bad CRC")) << st.error().message;
    EXPECT_EQ(treeState(dir), before);
  }
}

TEST_F(Restore, TruncatedOrMissingArchiveWritesNothing) {
  writeText(tmp / "src/world/level.dat", mixedData(300000, 3));
  const std::string zipPath = tmp / "full.zip";
  int fd = ::open(zipPath.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(archive::zipDir(tmp / "src", fd, zipPath));
  ::close(fd);
  const std::string bytes = readText(zipPath);
  const auto before = treeState(dir);
  for (size_t keep : {bytes.size() - 30, bytes.size() / 2, size_t{10}}) {
    writeText(tmp / "cut.zip", bytes.substr(0, keep));
    auto st = archive::unzipInto(tmp / "cut.zip", dir, moves.gate);
    EXPECT_FALSE(st) << keep;
    EXPECT_EQ(treeState(dir), before) << keep;
  }
  EXPECT_FALSE(archive::unzipInto(tmp / "gone.zip", dir, moves.gate));
  EXPECT_EQ(treeState(dir), before);
}

TEST_F(Restore, AppliesWholeAsAnOverlay) {
  // A link at a target is replaced by the file, never written through.
  fs::create_symlink(outside + "/secret.txt", dir + "/config.ini");
  // A staging-named folder that no record names is not ours to remove.
  writeText(dir + "/.mavol-restore-deadbeef0000/new/x", "stale");
  const std::string zipPath = tmp / "ok.zip";
  // A staging folder at any depth of the archive (a nested server's) is left out.
  pythonZip(zipPath, file("world/level.dat", "new level") + file("config.ini", "port=1") +
                         file("mods/.mavol-staging-00ff/new/x", "carried") +
                         file(".mavol-staging-11ee/old/0", "carried") +
                         file("mods/a/b.jar", "jar") + "z.writestr('emptydir/', '')\n" +
                         link("latest", "world/level.dat"));
  auto st = archive::unzipInto(zipPath, dir, moves.gate);
  ASSERT_TRUE(st) << st.error().message;
  st = {};  // its staging goes with it
  const std::map<std::string, std::string> want = {
      {"keep.txt", "f 644 kept"},
      {"world", "d 755"},
      {"world/level.dat", "f 600 new level"},
      {"config.ini", "f 644 port=1"},
      {"mods", "d 755"},
      {"mods/a", "d 755"},
      {"mods/a/b.jar", "f 644 jar"},
      {"emptydir", "d 755"},
      {"latest", "l world/level.dat"},
      {".mavol-restore-deadbeef0000", "d 755"},
      {".mavol-restore-deadbeef0000/new", "d 755"},
      {".mavol-restore-deadbeef0000/new/x", "f 644 stale"},
  };
  EXPECT_EQ(treeState(dir), want);
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside");
}

TEST_F(Restore, TreeRestoreOverlaysACopy) {
  const std::string snap = tmp / "snap";
  ASSERT_TRUE(archive::copyTree(dir, snap));
  fs::remove(dir + "/keep.txt");
  writeText(dir + "/world/level.dat", "changed");
  writeText(dir + "/new.txt", "made later");
  writeText(snap + "/world/.mavol-staging-00ff/new/x", "carried");
  auto st = archive::restoreTree(snap, dir, moves.gate);
  ASSERT_TRUE(st) << st.error().message;
  st = {};
  EXPECT_FALSE(fs::exists(dir + "/world/.mavol-staging-00ff"));
  EXPECT_EQ(readText(dir + "/keep.txt"), "kept");
  EXPECT_EQ(readText(dir + "/world/level.dat"), "old level");
  EXPECT_EQ(readText(dir + "/new.txt"), "made later");
  EXPECT_EQ(fs::status(dir + "/world/level.dat").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Restore, RoundTripOfAZip) {
  const std::string src = tmp / "src";
  writeText(src + "/a/b/c.txt", "c");
  writeText(src + "/big.bin", mixedData(2500000, 5));
  writeText(src + "/z.txt", "");
  int fd = ::open((tmp / "rt.zip").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(archive::zipDir(src, fd, tmp / "rt.zip"));
  ::close(fd);
  auto st = archive::unzipInto(tmp / "rt.zip", tmp / "into", moves.gate);
  ASSERT_TRUE(st) << st.error().message;
  st = {};
  EXPECT_EQ(treeState(tmp / "into"), treeState(src));
}

// A stored entry, whose bytes stand in the archive as they are (so a test can spoil them).
std::string stored(const std::string& name, const std::string& data) {
  return "z.writestr(" + quoteArg(name) + ", " + quoteArg(data) + ", compress_type=zipfile.ZIP_STORED)\n";
}

// Entries of made-up data, as mixedData makes it, written by the script itself.
const std::string kData =
    "import random\n"
    "def data(n, seed):\n"
    "    r = random.Random(seed)\n"
    "    out = bytearray()\n"
    "    while len(out) < n:\n"
    "        out += r.randbytes(4096) if r.random() < 0.5 else (b'line %d of the world file\\n' % r.randrange(100)) * 200\n"
    "    return bytes(out[:n])\n";
std::string made(const std::string& name, size_t n, int seed) {
  return "z.writestr(" + quoteArg(name) + ", data(" + std::to_string(n) + ", " + std::to_string(seed) + "))\n";
}

std::string restoreState(const std::string& zipPath, const std::string& folder, archive::MoveGate& gate,
                         unsigned threads) {
  auto st = archive::unzipInto(zipPath, folder, gate, threads);
  if (!st) return "error: " + st.error().message;
  st = {};
  std::string out;
  for (const auto& [rel, what] : treeState(folder)) out += rel + " = " + what + "\n";
  return out;
}

// Deflated entries, small ones inflated whole and large ones in pieces: spoiled data and sizes
// that lie fail the restore, whichever way the data is read, and nothing is written.
TEST_F(Restore, SpoiledDeflateDataFailsWholeOrInPieces) {
  std::map<size_t, std::string> made;  // the archive of each size, written once
  for (size_t n : {300000, 3000000}) {
    const std::string zipPath = tmp / "made.zip";
    pythonZip(zipPath, kData + "z.writestr('big.bin', data(" + std::to_string(n) +
                           ", 5), compress_type=zipfile.ZIP_DEFLATED)\n");
    made[n] = readText(zipPath);
  }
  auto flipMiddle = [](const std::string& zipPath) {
    std::string bytes = readText(zipPath);
    bytes[bytes.size() / 2] ^= 0x55;
    writeText(zipPath, bytes);
  };
  const struct {
    const char* what;
    size_t size;
    std::function<void(const std::string&)> spoil;
    std::string error;  // the start of it
  } cases[] = {
      {"small, a byte flipped", 300000, flipMiddle, "ZIP "},
      {"large, a byte flipped", 3000000, flipMiddle, "ZIP "},
      {"small, declares less", 300000, [](const std::string& z) { misstateZipSize(z, 300000, 299999); },
       "archive entry big.bin is larger than it declares"},
      {"large, declares less", 3000000, [](const std::string& z) { misstateZipSize(z, 3000000, 2000000); },
       "archive entry big.bin is larger than it declares"},
      {"large, declares more", 3000000, [](const std::string& z) { misstateZipSize(z, 3000000, 3000001); }, "ZIP "},
  };
  const auto before = treeState(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zipPath = tmp / "spoiled.zip";
    writeText(zipPath, made.at(c.size));
    c.spoil(zipPath);
    auto st = archive::unzipInto(zipPath, dir, moves.gate);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << st.error().message;
    EXPECT_EQ(treeState(dir), before);
  }
}

// The workers share the entries out; what they stage is what one reader going through the
// archive stages: contents, modes (a replaced file keeps its own), links, folders, and the times
// of what the archive leaves alone.
TEST_F(Restore, AnyNumberOfWorkersStagesTheSameTree) {
  std::string entries = kData;
  for (int i = 0; i < 120; ++i)
    entries += made("region" + std::to_string(i % 7) + "/r" + std::to_string(i) + ".mca", 700 + 97 * i, i);
  entries += file("world/level.dat", "new level") + made("big/a.bin", 3000000, 1) +
             made("big/b.bin", 2000000, 2) + link("latest", "world/level.dat") +
             link("region3/first", "r3.mca") + "z.writestr('empty/', '')\n" +
             file("mods/.mavol-staging-00ff/new/x", "carried");
  const std::string zipPath = tmp / "many.zip";
  pythonZip(zipPath, entries);
  const std::string other = tmp / "srv-copy";
  ASSERT_TRUE(archive::copyTree(dir, other));
  ::chmod((other + "/world/level.dat").c_str(), 0600);
  struct stat keptBefore{};
  ::stat((dir + "/keep.txt").c_str(), &keptBefore);

  const std::string one = restoreState(zipPath, dir, moves.gate, 1);
  EXPECT_EQ(one.find("error"), std::string::npos) << one;
  EXPECT_NE(one.find("world/level.dat = f 600 new level\n"), std::string::npos);
  EXPECT_NE(one.find("latest = l world/level.dat\n"), std::string::npos);
  EXPECT_EQ(one.find(".mavol-staging"), std::string::npos);
  EXPECT_EQ(restoreState(zipPath, other, moves.gate, 6), one);
  struct stat keptAfter{};
  ::stat((dir + "/keep.txt").c_str(), &keptAfter);
  EXPECT_EQ(keptAfter.st_mtim.tv_sec, keptBefore.st_mtim.tv_sec);
  EXPECT_EQ(keptAfter.st_mtim.tv_nsec, keptBefore.st_mtim.tv_nsec);
}

// Entries that meet at one path leave what their order says, or the error it gives, however
// many workers there are.
TEST_F(Restore, EntriesMeetingAtOnePathKeepTheirOrder) {
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += made("f/" + std::to_string(i), 5000, i);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a name twice", made("twice.txt", 4000000, 1) + filler + file("twice.txt", "second")},
      {"names apart in case only", made("Case.txt", 4000000, 1) + filler + file("case.txt", "lower")},
      {"a file, then a folder of its name", file("x", "flat") + filler + file("x/y", "inside")},
      {"a link, then a file through it", link("l", "f") + filler + file("l/0", "through")},
      {"a file, then a link of its name", made("m", 4000000, 2) + filler + link("m", "f/1")},
  };
  for (const auto& [what, entries] : cases) {
    SCOPED_TRACE(what);
    const std::string zipPath = tmp / "meet.zip";
    pythonZip(zipPath, kData + entries);
    const std::string one = restoreState(zipPath, tmp / "one", moves.gate, 1);
    for (int round = 0; round < 2; ++round) {
      fs::remove_all(tmp / "many");
      EXPECT_EQ(restoreState(zipPath, tmp / "many", moves.gate, 8), one);
    }
    fs::remove_all(tmp / "one");
    fs::remove_all(tmp / "many");
  }
}

// A folder that ignores case takes names apart in case beyond ASCII for one name too (and, on
// ext4, "ß" for "ss" and the Kelvin sign for "k"), so such entries are written in archive order,
// whatever the workers: the later one only once the earlier one is whole. On a folder that keeps
// case, where both stay, the order shows in their times.
TEST_F(Restore, NamesApartInCaseBeyondAsciiAreWrittenInOrder) {
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += made("f/" + std::to_string(i), 5000, i);
  const std::pair<const char*, const char*> cases[] = {
      {"\u00C4rger.txt", "\u00E4rger.txt"},                        // Ä, ä
      {"\u039F\u0394\u039F\u03A3/a", "\u03BF\u03B4\u03BF\u03C2/a"},  // a folder: ΟΔΟΣ, οδος with a final sigma
      {"\u212A.txt", "k.txt"},                                     // the Kelvin sign
      {"Stra\u00DFe.cfg", "STRASSE.cfg"},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(second);
    const std::string zipPath = tmp / "fold.zip";
    pythonZip(zipPath, kData + made(first, 12000000, 1) + filler + file(second, "later"));
    const std::string into = tmp / "fold";
    auto st = archive::unzipInto(zipPath, into, moves.gate, 8);
    ASSERT_TRUE(st) << st.error().message;
    st = {};
    struct stat a{}, b{};
    ASSERT_EQ(::stat((into + "/" + first).c_str(), &a), 0);
    ASSERT_EQ(::stat((into + "/" + second).c_str(), &b), 0);
    EXPECT_GE(std::make_pair(b.st_mtim.tv_sec, b.st_mtim.tv_nsec), std::make_pair(a.st_mtim.tv_sec, a.st_mtim.tv_nsec));
    fs::remove_all(into);
  }
}

// A failing entry among many: the workers stop, what they staged goes with the staging folder,
// and the error is that of the first failing entry in the archive, whichever worker met it.
TEST_F(Restore, AFailingEntryStopsEveryWorkerAndWritesNothing) {
  auto spoil = [&](const std::string& zipPath, const std::string& marker) {
    std::string bytes = readText(zipPath);
    const size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    writeText(zipPath, bytes);
  };
  std::string head = kData, middle, tail;
  for (int i = 0; i < 150; ++i) head += made("a/" + std::to_string(i), 3000 + i, i);
  for (int i = 0; i < 100; ++i) middle += made("b/" + std::to_string(i), 3000 + i, i);
  tail = made("c/big.bin", 6000000, 9);
  const struct {
    const char* what;
    std::string entries;
    std::string error;  // the start of it
  } cases[] = {
      {"a bad checksum before an unsafe path",
       head + stored("bad.dat", "SPOILED-DATA") + middle + file("../out", "x") + tail, "ZIP bad CRC"},
      {"an unsafe path before a bad checksum",
       head + file("../out", "x") + middle + stored("bad.dat", "SPOILED-DATA") + tail,
       "unsafe path in archive: ../out"},
      {"an unsafe link after a bad checksum",
       head + stored("bad.dat", "SPOILED-DATA") + tail + link("l", "/etc/passwd"), "ZIP bad CRC"},
  };
  const auto before = treeState(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zipPath = tmp / "bad.zip";
    pythonZip(zipPath, c.entries);
    spoil(zipPath, "SPOILED");
    for (unsigned threads : {1u, 4u}) {
      auto st = archive::unzipInto(zipPath, dir, moves.gate, threads);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << threads << ": " << st.error().message;
      EXPECT_EQ(treeState(dir), before);
      EXPECT_TRUE(fs::is_empty(moves.records()));
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(HostileArchives, RestoreRefusesWholeOrStaysInside) {
  TestMoves moves;
  for (const auto& c : hostileArchives()) {
    SCOPED_TRACE(c.what);
    HostileRun run(c, Unpacker::Restore);
    if (run.applies()) run.check(statusOf(archive::unzipInto(run.archive, run.folder, moves.gate)));
  }
}

// A rollback, like a restore, is refused before anything is written when the snapshot does not
// fit on the folder's file system.
TEST_F(Restore, ARollbackThatDoesNotFitIsRefusedFirst) {
  const std::string snap = tmp / "snap";
  writeText(snap + "/world/level.dat", std::string(3000, 'x'));
  writeText(snap + "/a/b.txt", std::string(1000, 'y'));
  static std::atomic<uint64_t> free{0};
  archive::setFreeSpaceProbe([](const std::string&) -> Result<uint64_t> { return free.load(); });
  const auto before = treeState(dir);
  free = 3999;
  auto st = archive::restoreTree(snap, dir, moves.gate);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "not enough free space: the snapshot holds 4000 bytes and " +
                                    fs::absolute(dir).string() + " has 3999 bytes free");
  EXPECT_EQ(treeState(dir), before);
  free = 4000;
  EXPECT_TRUE(archive::restoreTree(snap, dir, moves.gate));
  archive::setFreeSpaceProbe(nullptr);
}

// A snapshot is a copy, which takes a link as the file it leads to and leaves out one that leads
// away, so rolling back makes no link either.
TEST_F(Restore, TreeRestoreMakesNoLinks) {
  const std::string snap = tmp / "snap";
  writeText(snap + "/world/level.dat", "snap level");
  fs::create_symlink("world/level.dat", snap + "/latest");
  fs::create_symlink(outside, snap + "/away");
  fs::create_directory_symlink(outside, dir + "/up");
  writeText(snap + "/up", "replaces the link");
  auto st = archive::restoreTree(snap, dir, moves.gate);
  ASSERT_TRUE(st) << st.error().message;
  const auto got = treeState(dir);
  EXPECT_EQ(got.at("latest"), "f 644 snap level");
  EXPECT_EQ(got.at("up"), "f 644 replaces the link");
  EXPECT_FALSE(got.contains("away"));
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside");
}

// While held, the first open of `opened` waits until `gone` is removed: a write lease on it, which
// that open breaks, and whose signal removes `gone` before the lease is let go.
class RemovedOnOpen {
 public:
  RemovedOnOpen(const std::string& opened, const std::string& gone) {
    gone_ = gone;
    struct sigaction sa{};
    sa.sa_handler = [](int) {
      ::unlink(gone_.c_str());
      ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    };
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGIO, &sa, &was_);
    fd_ = ::open(opened.c_str(), O_RDONLY | O_CLOEXEC);
    leased_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~RemovedOnOpen() {
    ::close(fd_);
    ::sigaction(SIGIO, &was_, nullptr);
  }
  bool leased() const { return leased_; }

 private:
  static inline int fd_ = -1;
  static inline std::string gone_;
  struct sigaction was_{};
  bool leased_ = false;
};

// A snapshot copy may leave out what a running server deletes meanwhile; a rollback must copy the
// snapshot whole, or leave the folder as it was.
TEST_F(Restore, ASnapshotFileThatVanishesFailsARollbackOnly) {
  const auto was = treeState(dir);
  for (bool rollback : {true, false}) {
    SCOPED_TRACE(rollback ? "rollback" : "snapshot");
    const std::string snap = tmp / "snap";
    writeText(snap + "/a.dat", "first");
    writeText(snap + "/b.dat", "second");
    RemovedOnOpen cut(snap + "/a.dat", snap + "/b.dat");
    ASSERT_TRUE(cut.leased());
    if (rollback) {
      auto st = archive::restoreTree(snap, dir, moves.gate);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "lstat b.dat: no such file or directory");
      EXPECT_EQ(treeState(dir), was);
    } else {
      auto st = archive::copyTree(snap, tmp / "copy");
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(treeState(tmp / "copy"), (std::map<std::string, std::string>{{"a.dat", "f 644 first"}}));
    }
    EXPECT_FALSE(fs::exists(snap + "/b.dat"));
  }
}

}  // namespace
}  // namespace mavol::testing
