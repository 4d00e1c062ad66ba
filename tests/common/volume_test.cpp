// The identity of a folder on a real disk, numbered anew: on each common file system it still
// names the same folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.hpp"
#include "support/loop_image.hpp"
#include "support/temp_dir.hpp"

namespace mavol::files {
namespace {

using mavol::testing::LoopImage;
using mavol::testing::TempDir;

// A volume UUID of this run's own: the kernel keeps btrfs volumes it has seen by their UUID, so a
// fixed one meets the disk of an earlier or a parallel run.
std::string freshUuid() {
  std::string uuid;
  std::getline(std::ifstream("/proc/sys/kernel/random/uuid"), uuid);
  return uuid;
}

struct Seen {
  FolderIdentity id;
  dev_t device = 0;
};

Seen look(const std::string& folder) {
  Seen out;
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << folder;
  struct stat st{};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  out.device = st.st_dev;
  auto id = folderIdentity(fd.get(), folder);
  EXPECT_TRUE(id) << (id ? "" : id.error().message);
  if (id) out.id = *id;
  return out;
}

class OnANewDevice : public ::testing::TestWithParam<LoopImage::Kind> {};

// The folder on the disk mounted through one loop device, then through another: its identity
// names it on the new number, also as stored, and also in the form stored before volumes were
// known where f_fsid comes from the volume. Where the folder's device is the disk's, the volume
// is the one the disk was made with, read from the kernel and from the device alike (btrfs gives
// its subvolumes numbers of its own, with no device under them, and f_fsid from its volume). A
// folder made in its place is told apart.
TEST_P(OnANewDevice, TheFolderKeepsItsIdentity) {
  const auto kind = GetParam();
  if (auto why = LoopImage::unavailable(kind); !why.empty()) GTEST_SKIP() << kind.type << ": " << why;
  TempDir tmp;
  LoopImage disk;
  const std::string uuid = freshUuid();
  ASSERT_EQ(disk.setUp(kind, tmp.path(), uuid), "");
  const std::string folder = disk.mountPoint() + "/server";
  std::filesystem::create_directory(folder);
  const Seen before = look(folder);
  const dev_t firstLoop = disk.device();
  if (before.device == firstLoop) {
    EXPECT_EQ(before.id.volume, uuid);
    EXPECT_EQ(deviceVolume(before.device), uuid) << "the superblock was not read";
  } else {
    EXPECT_FALSE(before.id.fsidIsDevice) << identityText(before.id);
  }

  ASSERT_EQ(disk.renumber(), "");
  ASSERT_NE(disk.device(), firstLoop) << "the disk was not numbered anew";
  const Seen after = look(folder);
  EXPECT_TRUE(identifies(before.id, after.id)) << identityText(before.id) << " then " << identityText(after.id);
  const auto stored = parseIdentity(identityText(before.id));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(identifies(*stored, after.id));
  if (!after.id.fsidIsDevice) {
    EXPECT_TRUE(identifies(FolderIdentity{"", before.id.fsid, before.id.ino}, after.id));
  }

  std::filesystem::rename(folder, disk.mountPoint() + "/moved");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(identifies(before.id, look(folder).id));
}

INSTANTIATE_TEST_SUITE_P(Files, OnANewDevice,
                         ::testing::Values(LoopImage::ext4(), LoopImage::xfs(), LoopImage::btrfs()),
                         [](const auto& info) { return info.param.type; });

}  // namespace
}  // namespace mavol::files
