// copyTree and dirSize: what a copy carries (empty folders, linked files' content), what it
// leaves out and reports (links leading out), what fails (a link to a folder), and what it does
// to a target that already holds files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "archive/tree.hpp"
#include "tree_fixture.hpp"

namespace mavol::testing {
namespace {

class CopyTree : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask = ::umask(022);
    src = tmp / "src";
    writeText(tmp / "outside/secret", "outside");
    writeText(src + "/a/b.txt", "b");
    fs::create_directories(src + "/empty/inner");
    fs::create_symlink("a/b.txt", src + "/copy-of-b");
    fs::create_symlink(tmp / "outside/secret", src + "/out1");
    fs::create_symlink("../../outside/secret", src + "/a/out2");
  }
  void TearDown() override { ::umask(oldMask); }

  TempDir tmp;
  std::string src;
  mode_t oldMask = 022;
};

TEST_F(CopyTree, CopiesFoldersAndLinkedContentAndReportsLinksLeadingOut) {
  auto skipped = archive::copyTree(src, tmp / "dst");
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(*skipped, (std::vector<std::string>{"a/out2", "out1"}));
  const std::map<std::string, std::string> want = {
      {"a", "d 755"}, {"a/b.txt", "f 644 b"}, {"copy-of-b", "f 644 b"},
      {"empty", "d 755"}, {"empty/inner", "d 755"}};
  EXPECT_EQ(treeState(tmp / "dst"), want);
  EXPECT_EQ(archive::dirSize(tmp / "dst"), 2);
  EXPECT_EQ(archive::listSkipped({"1", "2", "3", "4", "5", "6"}), "1, 2, 3, 4, 5, …");
}

TEST_F(CopyTree, LinkToAFolderFails) {
  fs::create_directory_symlink("a", src + "/dirlink");
  auto r = archive::copyTree(src, tmp / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read dirlink: is a directory");
}

TEST_F(CopyTree, ExistingTargetKeepsModesAndOwnFilesAndIsNotWrittenThrough) {
  const std::string dst = tmp / "dst";
  writeText(dst + "/a/b.txt", "old");
  ::chmod((dst + "/a/b.txt").c_str(), 0600);
  writeText(dst + "/only-here", "mine");
  fs::create_symlink(tmp / "outside/secret", dst + "/copy-of-b");
  auto r = archive::copyTree(src, dst);
  ASSERT_FALSE(r);  // the link at copy-of-b is refused, not followed
  EXPECT_EQ(readText(tmp / "outside/secret"), "outside");
  fs::remove(dst + "/copy-of-b");
  ASSERT_TRUE(archive::copyTree(src, dst));
  EXPECT_EQ(treeState(dst)["a/b.txt"], "f 600 b");
  EXPECT_EQ(treeState(dst)["only-here"], "f 644 mine");
}

// The walk hands the files to workers; what lands, and the error reported, are what one thread
// copying in walk order gives: of two targets that refuse their file, the first in walk order is
// named, however many workers there are and whichever of them fails first.
TEST_F(CopyTree, AnyNumberOfWorkersCopiesTheSameAndReportsTheFirstError) {
  for (int i = 0; i < 300; ++i)
    writeText(src + "/d" + std::to_string(i % 9) + "/f" + std::to_string(i), std::string(size_t(i) * 37, 'x'));
  writeText(src + "/d8/large", std::string(size_t{3} << 20, 'y'));
  std::map<std::string, std::string> one;
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    const std::string dst = tmp / ("dst" + std::to_string(threads));
    auto ok = archive::copyTree(src, dst, {}, archive::Vanished::Skip, threads);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, (std::vector<std::string>{"a/out2", "out1"}));
    if (one.empty()) one = treeState(dst);
    else EXPECT_EQ(treeState(dst), one);

    const std::string refusing = tmp / ("refusing" + std::to_string(threads));
    fs::create_directories(refusing + "/d2");
    fs::create_directories(refusing + "/d7");
    fs::create_symlink(tmp / "outside/secret", refusing + "/d2/f290");
    fs::create_symlink(tmp / "outside/secret", refusing + "/d7/f7");
    auto refused = archive::copyTree(src, refusing, {}, archive::Vanished::Skip, threads);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("open d2/f290: ", 0), 0u) << refused.error().message;
    EXPECT_EQ(readText(tmp / "outside/secret"), "outside");
  }
  EXPECT_EQ(one.at("d8/large").size(), (size_t{3} << 20) + 6);
}

TEST_F(CopyTree, DirSizeCountsLinksByTheirOwnSizeAndNeverFails) {
  EXPECT_EQ(archive::dirSize(src), 1 + 7 + static_cast<int64_t>((tmp / "outside/secret").size()) + 20);
  EXPECT_EQ(archive::dirSize(tmp / "missing"), 0);
}

}  // namespace
}  // namespace mavol::testing
