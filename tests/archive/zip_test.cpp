// zipDir: the archive of a fixture tree read back by independent readers (python3 zipfile,
// unzip -t, bsdtar), its entry order, method, flags and contents; links inside, outside and to
// a folder; the empty folder; and the same bytes whatever the number of threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/zip.hpp"
#include "common/json.hpp"
#include "tree_fixture.hpp"

namespace mavol::testing {
namespace {

// Entries as python3's zipfile reads them, each compared with the file of its name in src.
const char* kZipfileCheck = R"(
import zipfile, sys, os, json
z = zipfile.ZipFile(sys.argv[1])
src = os.fsencode(sys.argv[2])
out = []
for i in z.infolist():
    raw = i.filename.encode('utf-8') if i.flag_bits & 0x800 else i.filename.encode('cp437')
    data = z.read(i)
    same = open(os.path.join(src, raw), 'rb').read() == data
    out.append({'name': raw.hex(), 'method': i.compress_type, 'flags': i.flag_bits,
                'date': list(i.date_time), 'attr': i.external_attr, 'same': same})
print(json.dumps(out))
)";

// Two lower-case digits per byte, the form Python's bytes.hex() gives, so a name that is not valid
// UTF-8 can be compared through JSON. The loop takes unsigned char because a signed 0xff would
// shift to a negative index; here it gives "ff".
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

class ZipDir : public ::testing::Test {
 protected:
  // The names probe the sort order. As whole paths "a-b.txt" and "a.txt" come before "a/b.txt",
  // since '-' and '.' are lower bytes than '/'; compared folder by folder, "a" comes before both.
  void SetUp() override {
    src = tmp / "srv";
    outside = tmp / "outside";
    writeText(outside + "/secret.txt", "ssh key");
    writeText(src + "/B.txt", "upper");
    writeText(src + "/a.txt", "plain a");
    writeText(src + "/a-b.txt", "dash");
    writeText(src + "/a/b.txt", "nested b");
    writeText(src + "/a/deep/c.txt", "deeper");
    fs::create_directories(src + "/empty");
    // 3158073 bytes from a fixed seed, the same on each run. The copy kept in big is what the
    // extracted entry is compared with.
    big = mixedData(3 * 1024 * 1024 + 12345, 7);
    writeText(src + "/big.bin", big);
    writeText(src + "/caf\xc3\xa9.txt", "utf-8 name");
    writeText(src + "/\xff.bin", "byte name");
    fs::create_symlink("a.txt", src + "/link-file");
    fs::create_symlink("../B.txt", src + "/a/link-up");
    fs::create_symlink(outside + "/secret.txt", src + "/link-out");
  }

  // Opens the target, hands zipDir the descriptor and closes it here afterwards. O_EXCL makes the
  // open fail if the path exists, so each call needs a new name.
  Result<archive::ZipStats> zip(const std::string& folder, const std::string& path,
                                unsigned threads = 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    auto r = archive::zipDir(folder, fd, path, threads);
    ::close(fd);
    return r;
  }

  TempDir tmp;
  std::string src, outside, big;
};

TEST_F(ZipDir, FixtureTreeReadsCleanlyInIndependentReaders) {
  const std::string zipPath = tmp / "out.zip";
  auto r = zip(src, zipPath);
  ASSERT_TRUE(r) << r.error().message;
  // Only the link that leaves src is reported; link-file and a/link-up stay inside and appear
  // below as entries.
  EXPECT_EQ(r->skippedLinks, std::vector<std::string>{"link-out"});

  auto entries = parseJson(run("python3 -c " + quoteArg(kZipfileCheck) + " " + quoteArg(zipPath) +
                               " " + quoteArg(src)));
  ASSERT_TRUE(entries) << entries.error().message;
  // Byte order within each folder, with a folder's contents placed where its own name sorts:
  // "a/..." precedes "a-b.txt". The folder "empty" has no entry.
  const std::vector<std::string> order = {
      "B.txt",     "a/b.txt", "a/deep/c.txt", "a/link-up", "a-b.txt", "a.txt",
      "big.bin",   "caf\xc3\xa9.txt", "link-file", "\xff.bin"};
  ASSERT_EQ(entries->size(), order.size()) << entries->dump();
  for (size_t i = 0; i < order.size(); ++i) {
    const Json& e = (*entries)[i];
    EXPECT_EQ(e["name"], hex(order[i])) << i;
    EXPECT_EQ(e["method"], 8) << order[i];
    // Bit 0x800 marks a UTF-8 name. Plain ASCII names go without it, and so does "\xff.bin", which
    // is not valid UTF-8.
    EXPECT_EQ(e["flags"], order[i] == "caf\xc3\xa9.txt" ? 0x800 : 0) << order[i];
    // A DOS date and time of zero reads as year 1980, month 0, day 0, so file times leave no trace
    // in the archive.
    EXPECT_EQ(e["date"], Json::parse("[1980,0,0,0,0,0]")) << order[i];
    EXPECT_EQ(e["attr"], 0) << order[i];
    // For the two links, Python's open follows them, so the entry has to hold the target's
    // content.
    EXPECT_EQ(e["same"], true) << order[i];
  }

  int status = -1;
  const std::string tested = run("unzip -t " + quoteArg(zipPath), &status);
  EXPECT_EQ(status, 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  const std::string listed = run("bsdtar -tf " + quoteArg(zipPath), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 10) << listed;
  EXPECT_EQ(run("bsdtar -xOf " + quoteArg(zipPath) + " big.bin", &status), big);
}

TEST_F(ZipDir, SameBytesWhateverTheNumberOfThreads) {
  fs::remove(src + "/link-out");
  // Sizes run from 5000 to 43883 bytes, each with its own seed, so small files and the 3 MiB one
  // are compressed in the same run.
  for (int i = 0; i < 40; ++i) writeText(src + "/many/" + std::to_string(i), mixedData(5000 + i * 997, i));
  ASSERT_TRUE(zip(src, tmp / "one.zip", 1));
  ASSERT_TRUE(zip(src, tmp / "four.zip", 4));
  EXPECT_EQ(readText(tmp / "one.zip"), readText(tmp / "four.zip"));
}

TEST_F(ZipDir, EmptyFolderGivesAnArchiveWithoutEntries) {
  // A folder whose only child is an empty folder: neither yields an entry.
  fs::create_directories(tmp / "none/sub");
  const std::string zipPath = tmp / "empty.zip";
  auto r = zip(tmp / "none", zipPath);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->entries, 0);
  int status = -1;
  EXPECT_EQ(run("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                "print(len(z.infolist()), z.testzip())' " + quoteArg(zipPath), &status),
            "0 None\n");
  run("bsdtar -tf " + quoteArg(zipPath), &status);
  EXPECT_EQ(status, 0);
}

TEST_F(ZipDir, LinkToAFolderInsideFails) {
  // The target "a" lies inside src, so this link is not skipped like link-out but ends the whole
  // call with an error.
  fs::create_directory_symlink("a", src + "/link-dir");
  auto r = zip(src, tmp / "bad.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read link-dir: is a directory");
}

TEST_F(ZipDir, StagingFoldersOfARestoreAreLeftOut) {
  writeText(src + "/.mavol-restore-0a1b2c/new/x", "half a restore");
  const std::string zipPath = tmp / "out.zip";
  ASSERT_TRUE(zip(src, zipPath));
  EXPECT_EQ(run("bsdtar -tf " + quoteArg(zipPath)).find(".mavol-restore"), std::string::npos);
}

}  // namespace
}  // namespace mavol::testing
