// The folder of a server imported in place, known by its identity through the real program: on a
// disk numbered anew, from an identity stored before volumes were known, and taken anew where the
// user says the folder at its path is the server's.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/server_fixture.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "support/loop_image.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

class FolderIdentity : public AppServers {
 protected:
  // A Minecraft: Java Edition server folder, imported in place.
  database::Server imported(const std::string& folder) {
    fs::create_directories(folder);
    fillJava(folder);
    app::ImportInput in;
    in.Path = folder;
    in.Mode = "inplace";
    auto s = app.imports.ImportServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    return s ? *s : database::Server{};
  }
  static void fillJava(const std::string& folder) {
    writeText(folder + "/server.properties", "server-port=25570\n");
    writeText(folder + "/eula.txt", "eula=true\n");
    writeText(folder + "/server.jar", "jar");
  }
  std::string stored(int64_t id) { return app.core.db->GetSettingDefault(database::serverKey(id, "folder_identity"), ""); }
  static files::FolderIdentity seen(const std::string& folder) {
    auto fd = files::openFolder(folder);
    EXPECT_TRUE(fd) << folder;
    auto id = fd ? files::folderIdentity(fd->get(), folder) : Result<files::FolderIdentity>(fail("not open"));
    EXPECT_TRUE(id) << errorOf(id);
    return id.value_or(files::FolderIdentity{});
  }
  std::string snapshot(int64_t id) { return errorOf(app.snapshots.CreateSnapshot(id, "")); }
  static std::string notThere(const std::string& folder) {
    return "this server's folder \"" + folder + "\" is not there now: mount the disk, or put the folder back, then try again";
  }
};

// Another folder with files at the path is refused with the offer to take it, an empty one (a
// bare mount point, say) without it and can't be taken; once taken, work goes on in it and the
// new identity is stored.
TEST_F(FolderIdentity, TheFolderThereNowIsTakenOnlyWhenAsked) {
  const std::string folder = root + "/games/vale";
  const auto s = imported(folder);
  const std::string first = stored(s.ID);
  fs::rename(folder, root + "/games/vale-away");
  fs::create_directory(folder);

  EXPECT_EQ(snapshot(s.ID), notThere(folder));
  EXPECT_EQ(errorOf(app.core.folders.TakeServerFolder(s.ID)),
            "the folder \"" + folder + "\" is empty, so Mavol does not take it for this server's: mount the disk, or "
            "put the server's files in it, then try again");
  EXPECT_EQ(stored(s.ID), first);

  fillJava(folder);
  EXPECT_EQ(snapshot(s.ID), notThere(folder) + ", or take the folder that is there now");
  signIn("user");
  EXPECT_EQ(errorOf(app.core.folders.TakeServerFolder(s.ID)), "administrator access required");
  signIn("admin");
  ASSERT_TRUE(app.core.folders.TakeServerFolder(s.ID));
  EXPECT_EQ(stored(s.ID), files::identityText(seen(folder)));
  EXPECT_NE(stored(s.ID), first);
  EXPECT_EQ(snapshot(s.ID), "");
  const auto lines = activity();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\"" + s.Name + "\" now uses the folder that is there now: " + folder),
            lines.end());
}

// A server on an XFS disk, stored with the identity of before volumes were known: its first work
// matches it as it always did and stores the form with the volume, so once the disk is mounted
// through another loop device (f_fsid there is the device number, so it changes) its work goes on.
TEST_F(FolderIdentity, AServerOnAnXfsDiskNumberedAnewWorksOn) {
  const auto kind = LoopImage::xfs();
  if (auto why = LoopImage::unavailable(kind); !why.empty()) GTEST_SKIP() << "xfs: " << why;
  fs::create_directories(root + "/xfs");
  LoopImage disk;
  const std::string uuid = "0d8e3c4a-51f2-4b7e-9c06-7a2b1e5d3f98";
  ASSERT_EQ(disk.setUp(kind, root + "/xfs", uuid), "");
  const std::string folder = disk.mountPoint() + "/vale";
  const auto s = imported(folder);
  const auto now = seen(folder);
  ASSERT_EQ(now.volume, uuid);
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "folder_identity"),
                                      files::identityText(files::FolderIdentity{"", now.fsid, now.ino})));
  EXPECT_EQ(snapshot(s.ID), "");
  EXPECT_EQ(stored(s.ID), files::identityText(now));

  ASSERT_EQ(disk.renumber(), "");
  EXPECT_EQ(snapshot(s.ID), "");
}

}  // namespace
}  // namespace mavol::testing
