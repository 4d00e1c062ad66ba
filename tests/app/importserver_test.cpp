// Importing existing server folders on a real store: the scan, the three modes, transfers and
// their rollback.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/cut_child.hpp"
#include "app/deletes.hpp"
#include "app/made_records.hpp"
#include "app/server_fixture.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "importer/fifo_guard.hpp"
#include "importer/transfer.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class Import : public AppServers {
 protected:
  // A Minecraft: Java Edition server folder outside the data folder.
  std::string javaFolder(const std::string& name = "My World", const std::string& extra = "") {
    const std::string dir = root + "/elsewhere/" + name;
    fs::create_directories(dir);
    writeText(dir + "/server.properties",
              "motd=Blocky\nserver-port=25570\nmax-players=12\nenable-rcon=true\nrcon.port=25580\n"
              "rcon.password=pw" + extra + "\n");
    writeText(dir + "/eula.txt", "eula=true\n");
    writeText(dir + "/server.jar", "jar");
    return dir;
  }
  app::ImportInput input(const std::string& path, const std::string& mode = "") {
    app::ImportInput in;
    in.Path = path;
    in.Mode = mode;
    return in;
  }
  std::vector<int64_t> progress() {
    std::vector<int64_t> out;
    std::lock_guard lock(shell.mu);
    for (const auto& [ev, p] : shell.events)
      if (ev == "import:progress") out.push_back(p["files"].get<int64_t>());
    return out;
  }
  // The import's last activity line: the one before the firewall hint that ends every import.
  std::string lastImportLine() {
    auto lines = activity();
    if (lines.size() < 2 || !lines.back().starts_with("Firewall: Mavol doesn't change the Linux firewall."))
      return "no firewall hint after the import";
    return lines[lines.size() - 2];
  }
  size_t serverCount() { return app.servers.GetServers().value_or(std::vector<database::Server>{}).size(); }
  std::string servers() { return app.core.cfg.ServersDir; }
};

TEST_F(Import, ScanOfAJavaServer) {
  const std::string dir = javaFolder();
  auto scan = app.imports.ScanImportFolder("  " + dir + "/ ", 0);
  ASSERT_TRUE(scan) << errorOf(scan);
  EXPECT_EQ(scan->Path, dir);
  EXPECT_EQ(scan->GameID, catalogueGame("minecraft-java").ID);
  EXPECT_EQ(scan->Name, "Blocky");
  EXPECT_EQ(scan->Port, 25570);
  EXPECT_EQ(scan->MaxPlayers, 12);
  EXPECT_EQ(scan->Errors, Strings{});
  EXPECT_EQ(scan->Warnings, Strings{});
  EXPECT_GT(scan->SizeBytes, 0);
  Json j = app::toJson(*scan);
  EXPECT_EQ(j["found"]["hasRconPassword"], true);
  EXPECT_EQ(j["found"]["rconPort"], 25580);
  EXPECT_EQ(j["candidates"][0]["why"], Json(Strings{"server.properties and a server .jar"}));
  EXPECT_EQ(j["errors"], nullptr);
  EXPECT_EQ(j.dump().find("\"pw\""), std::string::npos) << "the password stays in the program";

  EXPECT_EQ(errorOf(app.imports.ScanImportFolder(dir + "/server.jar", 0)), "that folder doesn't exist");
  EXPECT_EQ(errorOf(app.imports.ScanImportFolder(dir, 999)), "please choose a valid game");
  signIn("viewer");
  EXPECT_EQ(errorOf(app.imports.ScanImportFolder(dir, 0)), "administrator access required");
  EXPECT_EQ(errorOf(app.imports.ImportServer(input(dir))), "administrator access required");
  EXPECT_EQ(errorOf(app.imports.PickServerFolder()), "administrator access required");
}

TEST_F(Import, ScanOfALinuxBedrockServer) {
  const std::string dir = root + "/bedrock";
  fs::create_directories(dir);
  writeText(dir + "/bedrock_server", "");
  writeText(dir + "/server.properties", "server-name=Blocks\nserver-port=19140\n");
  auto scan = app.imports.ScanImportFolder(dir, 0);
  ASSERT_TRUE(scan) << errorOf(scan);
  EXPECT_EQ(scan->GameID, catalogueGame("minecraft-bedrock").ID);
  EXPECT_EQ(scan->Name, "Blocks");
  EXPECT_EQ(scan->Port, 19140);
  EXPECT_EQ(scan->Warnings, Strings{});
  EXPECT_EQ(scan->Errors, Strings{});
}

TEST_F(Import, ScanErrorsAndWarnings) {
  fs::create_directories(root + "/empty");
  auto none = app.imports.ScanImportFolder(root + "/empty", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GameID, 0);
  EXPECT_EQ(none->Errors, Strings{"Mavol couldn't recognise a supported game server in this folder. Choose the folder "
                                  "that contains the server's executable, or pick the game by hand."});
  EXPECT_EQ(errorOf(app.imports.ImportServer(input(root + "/empty"))), none->Errors[0]);

  // A game chosen by hand that the folder doesn't look like: a warning, and it may be imported.
  auto chosen = app.imports.ScanImportFolder(root + "/empty", catalogueGame("valheim").ID);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Errors, Strings{});
  EXPECT_EQ(chosen->Warnings,
            (Strings{"Mavol didn't find Valheim's server files here, so it may not start. Use Install files / "
                     "Verify files after importing to download them.",
                     "Mavol couldn't find the port in this server's config, so it will use Valheim's default port 2456."}));
  EXPECT_EQ(chosen->Name, "empty");
  // A game Mavol has no installer for: the files can only be put there.
  auto manual = app.imports.ScanImportFolder(root + "/empty", fakeGame("--game fake", "no-installer").ID);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->Warnings.front(),
            "Mavol didn't find Fake game no-installer's server files here, so it may not start. Mavol can't "
            "download them for this game: put the game's server files in the folder before you start it.");

  // Two games with equal scores.
  fs::create_directories(root + "/both/steamapps");
  writeText(root + "/both/steamapps/appmanifest_258550.acf", "");
  writeText(root + "/both/steamapps/appmanifest_896660.acf", "");
  auto both = app.imports.ScanImportFolder(root + "/both", 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Warnings.front(), "This folder looks like more than one game. Check the game below is right.");

  // Folders Mavol already manages, and its own data folder.
  const std::string dir = javaFolder();
  auto first = app.imports.ImportServer(input(dir));
  ASSERT_TRUE(first) << errorOf(first);
  std::string upper = dir;
  upper.replace(upper.size() - 5, 5, "WORLD");
  fs::copy(dir, upper);  // the same server in another letter case: case is ignored
  auto again = app.imports.ScanImportFolder(upper, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Errors, Strings{"Mavol already manages this folder as \"Blocky\"."});
  EXPECT_EQ(again->Warnings.back(),
            "Port 25570 is also used by your Mavol server \"Blocky\", so the two can't run at the same "
            "time. Change the port after importing.");
  // The same folder through a link is the same server.
  fs::create_directory_symlink(dir, root + "/through-link");
  auto linked = app.imports.ScanImportFolder(root + "/through-link", 0);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Errors, Strings{"Mavol already manages this folder as \"Blocky\"."});

  fs::create_directories(servers() + "/loose");
  EXPECT_EQ(app.imports.ScanImportFolder(servers() + "/loose", catalogueGame("valheim").ID)->Errors, Strings{});
  fs::create_directories(app.core.cfg.DataDir + "/other");
  EXPECT_EQ(app.imports.ScanImportFolder(app.core.cfg.DataDir + "/other", catalogueGame("valheim").ID)->Errors,
            Strings{"That folder is inside Mavol's own data folder."});
  EXPECT_EQ(app.imports.ScanImportFolder(app.core.cfg.DataDir, catalogueGame("valheim").ID)->Errors,
            Strings{"That folder holds Mavol's own data folder."});
  EXPECT_EQ(app.imports.ScanImportFolder(root, catalogueGame("valheim").ID)->Errors,
            Strings{"That folder holds Mavol's own data folder."});
  fs::create_directories(root + "/home");
  ScopedEnv home("HOME", root + "/home");
  EXPECT_EQ(app.imports.ScanImportFolder(root + "/home", catalogueGame("valheim").ID)->Errors,
            Strings{"Can't use this folder: that is a system or user folder; choose the folder the server is in."});
}

// A folder in the servers folder whose path passes through a name Mavol keeps for its own work
// there (set-asides, staging and import folders) is refused in every mode, also through a link;
// such names elsewhere are the user's.
TEST_F(Import, NamesReservedForMavolsOwnWorkAreRefused) {
  const int64_t valheim = catalogueGame("valheim").ID;
  for (const char* rel : {".mavol-deleting-1-c0ffee00", ".mavol-deleting-424242-c0ffee01", ".import-7",
                          ".mavol-staging-0a0b0c0d0e0f", "5-world/.mavol-staging-0a0b0c0d0e0f/new", ".mavol-notes"}) {
    SCOPED_TRACE(rel);
    const std::string dir = servers() + "/" + rel;
    fs::create_directories(dir);
    writeText(dir + "/start_headless_server.sh", "#!/bin/sh\n");
    const std::string reserved = rel[0] == '5' ? ".mavol-staging-0a0b0c0d0e0f" : rel;
    const Strings refused{"The name \"" + reserved +
                          "\" is one Mavol keeps for its own work in its folders, so it can't import this folder. Rename "
                          "the folder, then try again."};
    EXPECT_EQ(app.imports.ScanImportFolder(dir, valheim)->Errors, refused);
    fs::create_directory_symlink(dir, root + "/link");
    for (const char* mode : {"inplace", "copy", "move"}) {
      auto in = input(root + "/link", mode);
      in.GameID = valheim;
      EXPECT_EQ(errorOf(app.imports.ImportServer(in)), refused.front()) << mode;
    }
    fs::remove(root + "/link");
  }
  EXPECT_EQ(serverCount(), 0u);
  fs::create_directories(root + "/elsewhere/.mavol-deleting-1-c0ffee00");
  EXPECT_EQ(app.imports.ScanImportFolder(root + "/elsewhere/.mavol-deleting-1-c0ffee00", valheim)->Errors, Strings{});
}

// However the data folder is reached, neither it, a folder above it, nor one inside it (outside
// the servers folder) may become a server folder.
TEST_F(Import, TheDataFolderThroughLinks) {
  const std::string holds = "That folder holds Mavol's own data folder.";
  const std::string inside = "That folder is inside Mavol's own data folder.";
  fs::create_directories(app.core.cfg.DataDir + "/other");
  fs::create_directories(servers() + "/loose");
  fs::create_directories(root + "/links");
  struct Case {
    std::string link, to, want;
  } cases[] = {
      {"data", app.core.cfg.DataDir, holds},
      {"parent", root, holds},
      {"relative", "../data/", holds},
      {"other", app.core.cfg.DataDir + "/other", inside},
      {"servers", servers(), inside},
      {"loose", servers() + "/loose", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = root + "/links/" + c.link;
    fs::create_directory_symlink(c.to, link);
    auto scan = app.imports.ScanImportFolder(link, catalogueGame("valheim").ID);
    ASSERT_TRUE(scan) << errorOf(scan);
    EXPECT_EQ(scan->Errors, c.want.empty() ? Strings{} : Strings{c.want});
  }
  // The import scans again: nothing is created, and no backup could ever hold the key file.
  auto valheim = [&](const std::string& path) {
    auto in = input(path);
    in.GameID = catalogueGame("valheim").ID;
    return in;
  };
  EXPECT_EQ(errorOf(app.imports.ImportServer(valheim(root + "/links/data"))), holds);
  EXPECT_EQ(errorOf(app.imports.ImportServer(valheim(root + "/links/parent/data/other"))), inside);
  EXPECT_EQ(serverCount(), 0u);
}

// A pipe named like a config file or a launch script holds neither the scan nor the import up.
TEST_F(Import, PipesInTheFolderAreSkipped) {
  const std::string dir = javaFolder("Piped");
  fs::remove(dir + "/server.properties");
  const Strings fifos = {dir + "/server.properties", dir + "/start.sh"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  Result<app::ImportScan> scan = fail("not run");
  Result<database::Server> imported = fail("not run");
  returnsPromptly(
      [&] {
        scan = app.imports.ScanImportFolder(dir, 0);
        imported = app.imports.ImportServer(input(dir, "copy"));
      },
      fifos);
  ASSERT_TRUE(scan) << errorOf(scan);
  EXPECT_EQ(scan->GameID, catalogueGame("minecraft-java").ID);
  const Strings skipped = {"server.properties isn't a regular file, so Mavol skipped it.",
                           "server.properties is missing, so Mavol used the default port.",
                           "The launch script \"start.sh\" isn't a regular file, so Mavol skipped it."};
  ASSERT_GE(scan->Warnings.size(), 3u);
  EXPECT_EQ(Strings(scan->Warnings.begin(), scan->Warnings.begin() + 3), skipped);
  ASSERT_TRUE(imported) << errorOf(imported);
  EXPECT_FALSE(fs::exists(fs::symlink_status(imported->Directory + "/start.sh"))) << "pipes are not copied";
}

TEST_F(Import, DirSizeCountsEntriesAndLinksWithoutFollowing) {
  const std::string dir = root + "/sized";
  fs::create_directories(dir + "/sub");
  writeText(dir + "/a", std::string(100, 'a'));
  writeText(dir + "/sub/b", std::string(50, 'b'));
  fs::create_symlink("a-target-of-20-bytes", dir + "/link");  // its own size: 20
  EXPECT_EQ(importer::importDirSize(dir, 5), 170);  // the folder, sub, a, b and the link
  EXPECT_EQ(importer::importDirSize(dir, 4), -1);
}

TEST_F(Import, FormValuesAndModes) {
  const std::string dir = javaFolder();
  auto in = input(dir, "COPY");
  EXPECT_EQ(errorOf(app.imports.ImportServer(in)), "unknown import mode \"COPY\"");
  EXPECT_EQ(serverCount(), 0u);

  in = input(dir);
  in.Port = 70000;
  in.MaxPlayers = 0;
  in.Name = "  Mine  ";
  auto s = app.imports.ImportServer(in);
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_EQ(s->Name, "Mine");
  EXPECT_EQ(s->Port, 25570);
  EXPECT_EQ(s->MaxPlayers, 12);
  EXPECT_EQ(s->Directory, dir);
  EXPECT_EQ(lastImportLine(), "Server imported (in place): Mine from " + dir);
  const std::string sealed = app.core.db->GetSettingDefault(database::serverKey(s->ID, "rcon_password"), "");
  EXPECT_TRUE(sealed.starts_with(secretbox::kSealedPrefix)) << sealed;
  EXPECT_EQ(app.core.getSecret(database::serverKey(s->ID, "rcon_password")), "pw");

  // Deleting a server imported in place never removes its folder.
  ASSERT_TRUE(app.servers.DeleteServer(s->ID, true));
  EXPECT_TRUE(fs::exists(dir + "/server.properties"));
}

TEST_F(Import, APasswordWithControlCharactersIsNotStored) {
  auto s = app.imports.ImportServer(input(javaFolder("Ctl", "\x01x")));
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_EQ(app.core.db->GetSettingDefault(database::serverKey(s->ID, "rcon_password"), ""), "");
  EXPECT_TRUE(lastImportLine().starts_with("Import: The RCON password found holds line breaks")) << lastImportLine();
}

TEST_F(Import, CopyKeepsModesAndTimesSkipsLinksAndReportsEvery500Files) {
  const std::string dir = javaFolder("Big");
  fs::create_directories(dir + "/world/region");
  for (int i = 0; i < 1231; ++i) writeText(dir + "/world/region/r" + std::to_string(i), "x");
  ::chmod((dir + "/server.jar").c_str(), 0750);
  const timespec old[2] = {{1'600'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/eula.txt").c_str(), old, 0), 0);
  fs::create_symlink("/etc/passwd", dir + "/link");
  auto s = app.imports.ImportServer(input(dir, "copy"));
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_EQ(s->Directory, servers() + "/" + std::to_string(s->ID) + "-blocky");
  EXPECT_EQ(progress(), (std::vector<int64_t>{500, 1000}));  // 1,234 files
  EXPECT_EQ(readText(s->Directory + "/world/region/r1230"), "x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(s->Directory + "/link"))) << "links are not recreated";
  struct stat st;
  ASSERT_EQ(::stat((s->Directory + "/server.jar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((s->Directory + "/eula.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(st.st_atim.tv_sec, 1'500'000'000);
  EXPECT_TRUE(fs::exists(dir + "/world/region/r0")) << "a copy leaves the source";
  EXPECT_EQ(lastImportLine(), "Server imported (copied): Blocky from " + dir);

  // A transfer never lands on a target that exists; an import picks a free name for its copy.
  const std::string other = javaFolder("Other");
  const int64_t next = s->ID + 1;
  const std::string taken = servers() + "/" + std::to_string(next) + "-blocky";
  fs::create_directories(taken + "/keep");
  EXPECT_EQ(errorOf(app.imports.transferFolder(other, taken, false, next)),
            "the destination " + taken + " already exists");
  auto again = app.imports.ImportServer(input(other, "copy"));
  ASSERT_TRUE(again) << errorOf(again);
  EXPECT_EQ(again->Directory, taken + "-2");
  EXPECT_TRUE(fs::is_directory(taken + "/keep"));
  // Nor can a folder be copied into itself.
  EXPECT_EQ(errorOf(app.imports.transferFolder(dir, dir + "/inner", false, 0)), "can't copy a folder into itself");
}

TEST_F(Import, AMoveByRenameSendsNoProgress) {
  const std::string dir = javaFolder("Mover");
  auto s = app.imports.ImportServer(input(dir, "move"));
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(s->Directory + "/server.jar"));
  EXPECT_EQ(progress(), std::vector<int64_t>{});
  EXPECT_EQ(lastImportLine(), "Server imported (moved): Blocky from " + dir);
}

// A move whose rename fails (another file system) copies, with links recreated as they are and
// pipes and sockets left out, and removes the source only afterwards.
TEST_F(Import, AMoveAcrossFileSystemsCopiesThenRemovesTheSource) {
  const std::string dir = javaFolder("Across");
  fs::create_symlink("server.jar", dir + "/latest.jar");
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  app.imports.importFaults.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto s = app.imports.ImportServer(input(dir, "move"));
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(fs::read_symlink(s->Directory + "/latest.jar"), "server.jar");
  EXPECT_FALSE(fs::exists(fs::symlink_status(s->Directory + "/pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s->Directory + "/sock")));
  auto log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(), "Import: skipped 2 special file(s)"), log.end());
}

TEST_F(Import, AFailureToStoreTheFolderUndoesTheTransfer) {
  app.imports.importFaults.beforeStoreFolder = [](int64_t) -> Status { return fail("disk full"); };
  struct Case {
    const char* mode;
    bool crossDevice;
  } cases[] = {{"copy", false}, {"move", false}, {"move", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.crossDevice ? " across" : ""));
    const std::string dir = javaFolder("Undo");
    if (c.crossDevice)
      app.imports.importFaults.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
      };
    EXPECT_EQ(errorOf(app.imports.ImportServer(input(dir, c.mode))), "disk full");
    EXPECT_EQ(serverCount(), 0u);
    EXPECT_EQ(readText(dir + "/server.properties").substr(0, 11), "motd=Blocky") << "the source is whole";
    EXPECT_TRUE(fs::is_empty(servers())) << "nothing is left in the servers folder";
    fs::remove_all(dir);
  }
}

// Until the record holds its folder, a copy lies under a staging name in the servers folder and
// nothing stands at the server's folder.
TEST_F(Import, ACopyIsPlacedOnlyOnceTheRecordHoldsIt) {
  for (const char* mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    const std::string dir = javaFolder("Staged");
    if (std::string_view(mode) == "move")
      app.imports.importFaults.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
      };
    Strings seen;
    app.imports.importFaults.beforeStoreFolder = [&](int64_t id) -> Status {
      for (const auto& e : fs::directory_iterator(servers())) seen.push_back(e.path().filename().string());
      seen.push_back(readText(servers() + "/.import-" + std::to_string(id) + "/server.jar"));
      return ok();
    };
    auto s = app.imports.ImportServer(input(dir, mode));
    ASSERT_TRUE(s) << errorOf(s);
    EXPECT_EQ(seen, (Strings{".import-" + std::to_string(s->ID), "jar"}));
    EXPECT_EQ(readText(s->Directory + "/server.jar"), "jar");
    EXPECT_FALSE(fs::exists(servers() + "/.import-" + std::to_string(s->ID)));
    ASSERT_TRUE(app.servers.DeleteServer(s->ID, true));
  }
}

// A folder in the servers folder that no record names (a server or import whose record a cut took)
// is never taken over by the next server of that id, nor does it block an import; an empty one is
// taken.
TEST_F(Import, AFolderWithoutARecordIsNeverTakenOverUnlessEmpty) {
  app::NewServerInput in;
  in.Name = "First";
  in.GameID = app.core.db->ListGames().value().front().ID;
  auto first = app.servers.CreateServer(in);
  ASSERT_TRUE(first) << errorOf(first);
  auto folderOf = [&](int64_t id, const std::string& name) {
    return servers() + "/" + app::serverFolderName(id, name, 255);
  };
  // The next three ids: a stray with files, an empty stray, and a stray where an import copies to.
  const std::string stray = folderOf(first->ID + 1, "Next");
  for (int64_t k = 1; k <= 3; ++k) fs::create_directories(folderOf(first->ID + k, k == 1 ? "Next" : k == 2 ? "Empty" : "Copied"));
  writeText(stray + "/world.dat", "someone's world");
  writeText(folderOf(first->ID + 3, "Copied") + "/world.dat", "another world");

  in.Name = "Next";
  auto next = app.servers.CreateServer(in);
  ASSERT_TRUE(next) << errorOf(next);
  EXPECT_EQ(next->ID, first->ID + 1);
  EXPECT_EQ(next->Directory, stray + "-2");
  EXPECT_TRUE(fs::is_empty(next->Directory));
  in.Name = "Empty";
  auto empty = app.servers.CreateServer(in);
  ASSERT_TRUE(empty) << errorOf(empty);
  EXPECT_EQ(empty->Directory, folderOf(empty->ID, "Empty"));

  auto imp = input(javaFolder(), "copy");
  imp.Name = "Copied";
  auto copied = app.imports.ImportServer(imp);
  ASSERT_TRUE(copied) << errorOf(copied);
  EXPECT_EQ(copied->Directory, folderOf(copied->ID, "Copied") + "-2");
  EXPECT_EQ(readText(copied->Directory + "/server.jar"), "jar");

  EXPECT_EQ(readText(stray + "/world.dat"), "someone's world");
  EXPECT_EQ(readText(folderOf(copied->ID, "Copied") + "/world.dat"), "another world");
}

// What a process ended in the middle of imports leaves, and what the next start makes of it.
class ImportCutShort : public TempDataDir {
 protected:
  std::string javaFolder(const std::string& name) {
    const std::string dir = root + "/elsewhere/" + name;
    fs::create_directories(dir + "/world");
    writeText(dir + "/server.properties", "motd=" + name + "\nserver-port=25570\n");
    writeText(dir + "/eula.txt", "eula=true\n");
    writeText(dir + "/server.jar", "jar");
    for (int i = 0; i < 1200; ++i) writeText(dir + "/world/r" + std::to_string(i), "region " + std::to_string(i));
    return dir;
  }
  // Imports `source` by `mode` in `child`, held just before the import stores its folder (its row
  // and record made) until the test kills it: the id the row took, 0 where none was said.
  static int64_t importHeldBeforeItsFolder(CutChild& child, const std::string& source, const std::string& mode) {
    static FakeShell childShell;
    child.spawn(childShell, [&](app::App& program, const CutChild::Say& say) {
      program.imports.importFaults.beforeStoreFolder = [say](int64_t id) -> Status {
        say(std::to_string(id));
        for (;;) ::pause();
      };
      app::ImportInput in;
      in.Path = source;
      in.Mode = mode;
      auto s = program.imports.ImportServer(in);
      say(s ? "ok" : "error: " + s.error().message);
    });
    return std::atoll(child.heard().c_str());
  }
  // Every file of the source as it was made.
  static bool whole(const std::string& dir) {
    if (readText(dir + "/server.jar") != "jar") return false;
    for (int i = 0; i < 1200; ++i)
      if (readText(dir + "/world/r" + std::to_string(i)) != "region " + std::to_string(i)) return false;
    return true;
  }
  Strings warnings(app::App& app) {
    Strings out;
    const auto logs = app.core.db->RecentLogs(100);
    if (logs)
      for (const auto& l : *logs)
        if (l.Level == "warn") out.push_back(l.Message);
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings entries(const std::string& dir) {
    Strings out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void signInAdmin(app::App& app) {
    database::User admin;
    admin.ID = 1;
    admin.Role = "admin";
    app.core.setUser(admin);
  }
  // A server created with a world of its own in its folder.
  static database::Server withWorld(app::App& app, const std::string& name) {
    app::NewServerInput in;
    in.Name = name;
    in.GameID = app.core.db->ListGames().value().front().ID;
    auto made = app.servers.CreateServer(in);
    EXPECT_TRUE(made) << errorOf(made);
    if (made) writeText(made->Directory + "/world.dat", name + "'s world");
    return made.value_or(database::Server{});
  }
};

// An import killed (kill -9) during its copy, with its copy made, or with its source moved: the
// next start lists no server, leaves nothing in the servers folder, and the source whole where it was.
TEST_F(ImportCutShort, AnImportKilledAtAnyStepIsGoneAtTheNextStartItsSourceWhole) {
  struct Case {
    const char* mode;
    bool crossDevice;  // the move copies
    bool midCopy;      // killed at the copy's first progress, else once the files are in their folder
  } cases[] = {{"copy", false, true}, {"copy", false, false}, {"move", true, true},
               {"move", true, false}, {"move", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}{}", c.mode, c.crossDevice ? " across" : "", c.midCopy ? " mid-copy" : ""));
    const std::string source = javaFolder("Imp");
    FakeShell childShell;
    CutChild child;
    child.spawn(childShell, [&](app::App& program, const CutChild::Say& say) {
      if (c.midCopy) program.core.attachShell(new StopAtProgress(say));
      if (c.crossDevice)
        program.imports.importFaults.rename = [](const char*, const char*) {
          errno = EXDEV;
          return -1;
        };
      program.imports.importFaults.beforeStoreFolder = [say](int64_t) -> Status {
        say("placing");
        for (;;) ::pause();
      };
      app::ImportInput in;
      in.Path = source;
      in.Mode = c.mode;
      auto s = program.imports.ImportServer(in);
      say(s ? "ok" : "error: " + s.error().message);
    });
    ASSERT_EQ(child.heard(), c.midCopy ? "copying" : "placing");
    child.kill();

    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    EXPECT_TRUE(app.core.db->ListServers().value().empty());
    EXPECT_TRUE(entries(dataDir + "/servers").empty());
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    EXPECT_TRUE(whole(source));
    const bool putBack = std::string_view(c.mode) == "move" && !c.crossDevice;
    EXPECT_EQ(warnings(app),
              Strings{putBack ? "Import of \"Imp\" didn't finish, so Mavol removed the server and put its folder back at " +
                                    source + "."
                              : "Import of \"Imp\" didn't finish, so Mavol removed the server and its partial copy."});
    app.shutdown();
    fs::remove_all(dataDir);
    fs::remove_all(source);
  }
}

// A staging-shaped folder beside a row, with no record naming it, is someone else's: it stays,
// whatever it holds, and so does every row, with or without a folder.
TEST_F(ImportCutShort, AStagingFolderNoRecordNamesStaysWithEveryRow) {
  const std::string servers = dataDir + "/servers";
  {
    fs::create_directories(servers);
    auto db = database::DB::Open(dataDir + "/mavol.db");
    ASSERT_TRUE(db) << db.error().message;
    for (const char* name : {"Copying", "Placing", "No folder"}) {
      database::Server s;
      s.Name = name;
      s.GameID = (*(*db)->ListGames())[0].ID;
      s.Directory = std::string_view(name) == "Placing" ? servers + "/placing" : "";
      auto created = (*db)->CreateServer(s);
      ASSERT_TRUE(created) << errorOf(created);
      if (std::string_view(name) == "No folder") continue;
      const std::string staging = servers + "/.import-" + std::to_string(created->ID);
      fs::create_directories(staging + "/world");
      writeText(staging + "/world/region", "someone's");
    }
    ASSERT_TRUE((*db)->Close());
  }
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  EXPECT_EQ(app.core.db->ListServers()->size(), 3u);
  EXPECT_EQ(entries(servers), (Strings{".import-1", ".import-2"}));
  EXPECT_EQ(readText(servers + "/.import-1/world/region"), "someone's");
  EXPECT_EQ(warnings(app), Strings{});
  app.shutdown();
}

// Records planted in the imports folder, each shaped as one of Mavol's own but made by no import
// of the server it names: the next start (and a live copy) leaves every server and folder as it
// is, wherever the record points.
TEST_F(ImportCutShort, PlantedImportRecordsLeaveEverythingAlone) {
  const std::string source = javaFolder("Moved");
  const std::string inPlace = javaFolder("InPlace");
  int64_t created = 0, imported = 0, inPlaceId = 0;
  std::string createdDir, importedDir;
  {
    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    signInAdmin(app);
    const auto made = withWorld(app, "Made");
    ASSERT_NE(made.ID, 0);
    app::ImportInput imp;
    imp.Path = source;
    imp.Mode = "move";
    auto moved = app.imports.ImportServer(imp);
    ASSERT_TRUE(moved) << errorOf(moved);
    imp.Path = inPlace;
    imp.Mode = "inplace";
    auto here = app.imports.ImportServer(imp);
    ASSERT_TRUE(here) << errorOf(here);
    // Whole: no digest left in the row for any record to match.
    EXPECT_EQ(app.core.db->ServerMadeBy(moved->ID).value().digest, "");
    created = made.ID, imported = moved->ID, inPlaceId = here->ID;
    createdDir = made.Directory, importedDir = moved->Directory;
    app.shutdown();
  }
  // "" for a folder that is not there: a record may name one.
  auto identity = [](const std::string& dir) -> std::string {
    auto fd = files::openFolder(dir);
    if (!fd) return "";
    auto id = files::folderIdentity(fd->get(), dir);
    return id ? files::identityText(*id) : "";
  };
  const std::string outside = root + "/outside";
  fs::create_directories(outside);
  struct Planted {
    int64_t id;
    std::string mode, target, staging, source;
  } planted[] = {
      {created, "copy", createdDir, dataDir + "/servers/.import-" + std::to_string(created), ""},
      {created + 100, "copy", dataDir + "/servers/" + std::to_string(created + 100) + "-x", createdDir, ""},
      {imported, "move", importedDir, dataDir + "/servers/.import-" + std::to_string(imported), outside + "/taken"},
      {created, "move", createdDir, "", "/mavol-planted-" + std::to_string(::getpid())},
      {inPlaceId, "copy", inPlace, "", ""},
  };
  // Each with what the store keeps of its server's making, as read from mavol.db: a whole server
  // carries no digest, so a record has nothing there to copy.
  auto plant = [&](app::App& app, bool ownerEnded) {
    fs::create_directories(dataDir + "/imports");
    for (const auto& p : planted) {
      auto made = app.core.db->ServerMadeBy(p.id);
      if (made) {
        EXPECT_EQ(made->digest, "") << p.id;
      }
      Json j{{"id", p.id}, {"token", made ? made->digest : ""}, {"name", "Planted"}, {"mode", p.mode},
             {"source", p.source}, {"target", p.target}, {"staging", p.staging},
             {"sourceFolder", p.target.empty() ? "" : identity(p.target)},
             {"sourceParent", p.source.empty() ? "" : identity(paths::dirName(p.source) == "/" ? "/" : outside)}};
      // A copy of this process that began later: one that has ended.
      if (ownerEnded)
        j["owner"] = Json{{"pid", ::getpid()}, {"start", procs::processStamp(::getpid())->start + 1},
                          {"boot", procs::processStamp(::getpid())->boot}};
      writeText(dataDir + "/imports/" + std::to_string(p.id) + ".import", j.dump());
    }
  };
  auto untouched = [&](app::App& app) {
    Strings names;
    const auto listed = app.core.db->ListServers();
    ASSERT_TRUE(listed);
    for (const auto& s : *listed) names.push_back(s.Name);
    EXPECT_EQ(names, (Strings{"Made", "Moved", "InPlace"}));
    EXPECT_EQ(readText(createdDir + "/world.dat"), "Made's world");
    EXPECT_TRUE(whole(importedDir));
    EXPECT_TRUE(whole(inPlace));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/mavol-planted-" + std::to_string(::getpid())));
    for (const auto& w : warnings(app)) EXPECT_FALSE(w.starts_with("Import of")) << w;
  };
  {
    // In a running copy, by its watch.
    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    plant(app, true);
    app.imports.settleEndedCopies();
    untouched(app);
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    plant(app, false);
    app.shutdown();
  }
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  untouched(app);
  auto claimed = app.core.claimServer(created, app::ServerClaims::Kind::Change);
  EXPECT_EQ(refusalOf(claimed), "");
  app.shutdown();
}

// A move renamed into place and cut before it was whole, its record then rewritten to name another
// source: the next start puts the folder back where the store recorded its source.
TEST_F(ImportCutShort, AMoveGoesBackOnlyWhereTheStoreRecordedItsSource) {
  const std::string source = javaFolder("Imp");
  CutChild child;
  const int64_t id = importHeldBeforeItsFolder(child, source, "move");
  ASSERT_GT(id, 0);
  child.kill();
  ASSERT_FALSE(fs::exists(source));
  const std::string outside = root + "/outside";
  fs::create_directories(outside);
  const std::string record = dataDir + "/imports/" + std::to_string(id) + ".import";
  Json j = Json::parse(readText(record));
  auto fd = files::openFolder(outside);
  j["source"] = outside + "/moved-here";
  j["sourceParent"] = files::identityText(*files::folderIdentity(fd->get(), outside));
  writeText(record + ".tmp", j.dump());
  fs::rename(record + ".tmp", record);

  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  EXPECT_TRUE(app.core.db->ListServers()->empty());
  EXPECT_TRUE(whole(source));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(warnings(app), Strings{"Import of \"Imp\" didn't finish, so Mavol removed the server and put its "
                                   "folder back at " + source + "."});
  app.shutdown();
}

// A removal record of a moved source, planted beside a user's folder for a server whose import
// moved nothing from there: the folder stays where it was set aside, said in a warn line, and no
// line tells of a removal.
TEST_F(ImportCutShort, AMovedSourceRecordActsOnlyBesideTheSourceItsImportMoved) {
  const std::string user = root + "/user", mine = user + "/mine";
  fs::create_directories(mine);
  writeText(mine + "/notes.txt", "mine");
  int64_t id = 0;
  {
    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    signInAdmin(app);
    app::ImportInput in;
    in.Path = javaFolder("Moved");
    in.Mode = "move";
    auto moved = app.imports.ImportServer(in);
    ASSERT_TRUE(moved) << errorOf(moved);
    id = moved->ID;
    // As a move's removal cut after its commit would leave it, for that server's id.
    auto plan = importer::planCopy(mine, true);
    ASSERT_TRUE(plan);
    auto records = app::deleteRecords(app.core.cfg);
    std::optional<Error> left;
    files::setDeleteCutHook([](std::string_view step) { return step == "committed"; });
    ASSERT_TRUE(importer::removeMovedSource(records, id, mine, *plan, [] { return ok(); }, left));
    files::setDeleteCutHook(nullptr);
    app.shutdown();
  }
  ASSERT_FALSE(fs::exists(mine));
  const Strings aside = entries(user);
  ASSERT_EQ(aside.size(), 1u);
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  EXPECT_EQ(readText(user + "/" + aside[0] + "/notes.txt"), "mine");
  const std::string line = "Import: Mavol left " + user + "/" + aside[0] + " as it is: it is not the folder that import moved";
  const Strings warned = warnings(app);
  EXPECT_NE(std::find(warned.begin(), warned.end(), line), warned.end()) << line;
  const auto logs = app.core.db->RecentLogs(100);
  for (const auto& l : *logs) EXPECT_FALSE(l.Message.starts_with("Import: finished removing")) << l.Message;
  EXPECT_TRUE(entries(dataDir + "/deleting").empty());
  app.shutdown();
}

// The record of an import cut between its sync and its row's commit names an id the rolled-back
// insert gave back: the server created next, in a copy already running, takes that id and the very
// folder the record names. It is that server's: no settle, now or at the next start, removes it.
TEST_F(ImportCutShort, AnIdGivenBackIsTheNextServersToKeep) {
  FakeShell shell;
  auto app = std::make_unique<app::App>();
  app->startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  signInAdmin(*app);
  app::NewServerInput in;
  in.Name = "First";
  in.GameID = app->core.db->ListGames().value().front().ID;
  auto first = app->servers.CreateServer(in);
  ASSERT_TRUE(first) << errorOf(first);

  // As the cut import left it: its record, of a copy that has ended, for the next id.
  app::MadeRecord cut = app::newMadeRecord(app::kMadeImport);
  cut.id = first->ID + 1;
  cut.owner->start += 1;  // a process of that pid that began later: not the one that wrote it
  cut.name = "Foo";
  cut.mode = "copy";
  cut.source = javaFolder("Foo");
  cut.target = app::newServerFolder(app->core.cfg.ServersDir, cut.id, "Foo", false);
  ASSERT_TRUE(app::writeMadeRecord(app->core.cfg, cut));

  in.Name = "Foo";
  auto next = app->servers.CreateServer(in);
  ASSERT_TRUE(next) << errorOf(next);
  ASSERT_EQ(next->ID, cut.id);
  ASSERT_EQ(next->Directory, cut.target);
  writeText(next->Directory + "/world.dat", "foo's world");
  // The staging folder of a new import of that id is the new one's too.
  const std::string staging = app->core.cfg.ServersDir + "/" + app::importStagingName(cut.id);
  fs::create_directories(staging);
  writeText(staging + "/part", "the new import's");

  {
    auto claimed = app->core.claimServer(next->ID, app::ServerClaims::Kind::Change);
    EXPECT_EQ(refusalOf(claimed), "");
  }
  app->imports.settleEndedCopies();
  app->shutdown();
  app = std::make_unique<app::App>();
  app->startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  EXPECT_EQ(app->core.db->ListServers()->size(), 2u);
  EXPECT_EQ(readText(cut.target + "/world.dat"), "foo's world");
  EXPECT_EQ(readText(staging + "/part"), "the new import's");
  EXPECT_FALSE(fs::exists(dataDir + "/imports/" + std::to_string(cut.id) + ".import"));
  EXPECT_EQ(warnings(*app), Strings{});
  app->shutdown();
}

// A cut import whose record names a copy that /proc can't see (one in a PID namespace of its own,
// as sandboxed packages run). A running copy's watch leaves it, says why once in the log and on
// the page, and an administrator can end it there; or the next lone start, holding mavol.lock
// where locks work, settles it as no copy on this kernel can be using the folder.
TEST_F(ImportCutShort, AnImportOfAnotherPidNamespaceIsEndedByAnAdministratorOrALoneStart) {
  const std::string unseen =
      "it was begun by a sandboxed copy of Mavol on this computer, and this window can't tell whether that copy "
      "has ended";
  for (bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "ended from the page" : "a lone start");
    const std::string source = javaFolder("Sandboxed");
    CutChild child;
    const int64_t id = importHeldBeforeItsFolder(child, source, "copy");
    ASSERT_GT(id, 0);
    FakeShell shell;
    auto app = std::make_unique<app::App>();
    app->startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    // Its owner as a copy in another PID namespace would be.
    const std::string record = dataDir + "/imports/" + std::to_string(id) + ".import";
    Json j = Json::parse(readText(record));
    j["owner"]["pidNamespace"] = std::to_string(std::stoull(j["owner"]["pidNamespace"].get<std::string>()) + 1);
    writeText(record + ".tmp", j.dump());
    fs::rename(record + ".tmp", record);
    child.kill();

    for (int i = 0; i < 2; ++i) app->imports.settleEndedCopies();
    auto refused = app->core.claimServer(id, app::ServerClaims::Kind::Backup);
    EXPECT_EQ(refusalOf(refused), "this server is being imported: wait until its import has finished");
    EXPECT_EQ(warnings(*app), Strings{"The import of \"Sandboxed\" can't be finished or undone now: " + unseen +
                                      ". An administrator can end it on the server's page."});
    signInAdmin(*app);
    auto shown = app->core.cutWork.ListCutWork();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0]["text"], unseen);
    EXPECT_EQ((*shown)[0]["endable"], true);

    if (ended) {
      database::User op;
      op.ID = 2;
      op.Role = "operator";
      app->core.setUser(op);
      EXPECT_EQ(errorOf(app->imports.EndServerImport(id)), "administrator access required");
      EXPECT_EQ(app->core.db->ListServers()->size(), 1u);
      signInAdmin(*app);
      auto end = app->operations().call("EndServerImport", Json::array({id}));
      EXPECT_TRUE(end) << errorOf(end);
    } else {
      app->shutdown();
      app = std::make_unique<app::App>();
      app->startup(shell);
      ASSERT_TRUE(shell.fatals.empty());
    }
    EXPECT_TRUE(app->core.db->ListServers()->empty());
    EXPECT_TRUE(entries(dataDir + "/servers").empty());
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    EXPECT_TRUE(whole(source));
    app->shutdown();
    fs::remove_all(dataDir);
    fs::remove_all(source);
  }
}

// The undo acts only where the row carries the digest of the record's token: a record holding
// that token undoes a row being imported; one holding what the store keeps (the digest itself), or
// another token, leaves it whole.
TEST_F(ImportCutShort, TheUndoActsOnlyWhereTheRowCarriesItsTokensDigest) {
  enum Token { Own, StoredDigest, Other };
  for (Token token : {Own, StoredDigest, Other}) {
    SCOPED_TRACE(int(token));
    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    // A row as an import's copy leaves it, its files placed.
    app::MadeRecord r = app::newMadeRecord(app::kMadeImport);
    r.name = "Kept";
    r.mode = "copy";
    database::Server row;
    row.Name = r.name;
    row.GameID = app.core.db->ListGames().value().front().ID;
    auto made = app.core.db->CreateServerWithFolder(
        row,
        [&](int64_t id) -> Result<std::string> {
          r.id = id;
          r.target = app::newServerFolder(app.core.cfg.ServersDir, id, r.name, false);
          fs::create_directories(r.target);
          writeText(r.target + "/world.dat", "kept");
          return r.target;
        },
        database::MadeBy{.digest = app::madeDigest(r)});
    ASSERT_TRUE(made) << errorOf(made);
    const std::string stored = app.core.db->ServerMadeBy(r.id).value().digest;
    ASSERT_NE(stored, r.token);
    if (token == StoredDigest) r.token = stored;
    if (token == Other) r.token = app::newMadeRecord(app::kMadeImport).token;
    r.owner.reset();
    ASSERT_TRUE(app::writeMadeRecord(app.core.cfg, r));
    app.imports.removeUnfinishedImports();
    EXPECT_EQ(app.core.db->ListServers()->size(), token == Own ? 0u : 1u);
    EXPECT_EQ(fs::exists(r.target), token != Own);
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    // No record stands for it now: the start-up pass leaves the row no digest to be undone by.
    if (token != Own) {
      EXPECT_EQ(app.core.db->ServerMadeBy(r.id).value().digest, "");
    }
    app.shutdown();
    fs::remove_all(dataDir);
  }
}

// An import killed in a second copy while this one runs: until then its server is shown as being
// imported here and refuses every claim; once that copy is gone, the claim that finds it (or the
// watch) undoes it at once, without a restart.
TEST_F(ImportCutShort, AnImportOfACopyThatEndedIsUndoneByTheLiveOne) {
  for (const char* mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    const std::string source = javaFolder("Imp");
    CutChild child;
    const int64_t id = importHeldBeforeItsFolder(child, source, mode);
    ASSERT_GT(id, 0);

    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    ASSERT_EQ(app.core.db->ListServers()->size(), 1u);
    auto refused = app.core.claimServer(id, app::ServerClaims::Kind::Backup);
    EXPECT_EQ(refusalOf(refused), "this server is being imported: wait until its import has finished");
    signInAdmin(app);
    auto shown = app.core.cutWork.ListCutWork();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0]["state"], "importing");

    child.kill();
    auto gone = app.core.claimServer(id, app::ServerClaims::Kind::Backup);
    EXPECT_EQ(refusalOf(gone), "not found");
    EXPECT_TRUE(app.core.db->ListServers()->empty());
    EXPECT_TRUE(entries(dataDir + "/servers").empty());
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    EXPECT_TRUE(whole(source));
    EXPECT_EQ(warnings(app).size(), 1u);
    app.shutdown();
    fs::remove_all(dataDir);
    fs::remove_all(source);
  }
}

// A create cut after making its folder, before its row's commit: the next start removes that
// folder by the create's record while it is empty, and leaves it once someone has put files there.
TEST_F(ImportCutShort, ACreatesFolderWithoutItsRowGoesWhileEmpty) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled" : "empty");
    FakeShell shell;
    auto app = std::make_unique<app::App>();
    app->startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    app::MadeRecord r = app::newMadeRecord(app::kMadeCreate);
    r.id = 7;
    r.name = "Cut";
    r.owner->start += 1;
    r.target = app::newServerFolder(app->core.cfg.ServersDir, r.id, r.name, true);
    ASSERT_TRUE(app::writeMadeRecord(app->core.cfg, r));
    fs::create_directories(r.target);
    if (filled) writeText(r.target + "/mine.txt", "someone's");
    app->shutdown();
    app = std::make_unique<app::App>();
    app->startup(shell);
    EXPECT_EQ(fs::exists(r.target), filled);
    EXPECT_TRUE(entries(dataDir + "/creating").empty());
    app->shutdown();
    fs::remove_all(dataDir);
  }
}

// A move whose copy lost a file (taken from it before it is placed) fails and keeps its source,
// and so does a copy; nothing is left in the servers folder.
TEST_F(Import, ACopyThatLostAFileFailsAndTheMoveKeepsItsSource) {
  for (const char* mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    const std::string dir = javaFolder("Lossy");
    fs::create_directories(dir + "/world/region");
    writeText(dir + "/world/region/r.0.0", "terrain");
    app.imports.importFaults.rename = [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    };
    app.imports.importFaults.beforeStoreFolder = [&](int64_t id) -> Status {
      fs::remove(servers() + "/.import-" + std::to_string(id) + "/world/region/r.0.0");
      return ok();
    };
    auto s = app.imports.ImportServer(input(dir, mode));
    const std::string error = errorOf(s);
    EXPECT_TRUE(error.starts_with("copy failed: " + servers() + "/")) << error;
    EXPECT_TRUE(error.ends_with("-blocky/world/region/r.0.0 is missing from the copy")) << error;
    EXPECT_EQ(readText(dir + "/world/region/r.0.0"), "terrain");
    EXPECT_EQ(readText(dir + "/server.jar"), "jar");
    EXPECT_EQ(serverCount(), 0u);
    EXPECT_TRUE(fs::is_empty(servers()));
    app.imports.importFaults = {};
    fs::remove_all(dir);
  }
}

// Imports sent at once: exactly one takes the folder, whichever it is. A few rounds, as the
// threads meet differently each time.
TEST_F(Import, ConcurrentImportsOfOneFolderMakeOneServer) {
  constexpr int kImports = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = javaFolder("World " + std::to_string(round));
    std::latch start(kImports);
    std::vector<Result<database::Server>> results(kImports, fail("not run"));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kImports; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = app.imports.ImportServer(input(dir));
        });
    }
    int made = 0;
    for (const auto& r : results) {
      if (r) ++made;
      else EXPECT_EQ(r.error().message, "Mavol already manages this folder as \"Blocky\".");
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(serverCount(), static_cast<size_t>(round + 1));
  }
}

// While a copy or move is under way its source is taken: other imports and scans are told so,
// and a failed import gives it back.
TEST_F(Import, TheSourceOfATransferIsTakenUntilItEnds) {
  struct Case {
    const char* mode;
    bool crossDevice;
  } cases[] = {{"copy", false}, {"move", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dir = javaFolder(std::string("Taken ") + c.mode);
    if (c.crossDevice)
      app.imports.importFaults.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
      };
    const std::string link = root + "/taken-" + c.mode;
    fs::create_directory_symlink(dir, link);
    const std::string taken = "Mavol already manages this folder as \"First\".";
    Strings during;
    bool first = true;
    app.imports.importFaults.beforeStoreFolder = [&](int64_t) -> Status {
      if (!std::exchange(first, false)) return ok();  // an import let through in the meantime
      during.push_back(errorOf(app.imports.ImportServer(input(dir))));
      during.push_back(errorOf(app.imports.ImportServer(input(link, "copy"))));
      auto scan = app.imports.ScanImportFolder(dir, 0);
      during.push_back(scan && !scan->Errors.empty() ? scan->Errors.front() : "no error");
      return fail("disk full");
    };
    auto named = input(dir, c.mode);
    named.Name = "First";
    EXPECT_EQ(errorOf(app.imports.ImportServer(named)), "disk full");
    EXPECT_EQ(during, (Strings{taken, taken, taken}));
    EXPECT_EQ(serverCount(), 0u);
    auto again = app.imports.ImportServer(input(dir, c.mode));
    ASSERT_TRUE(again) << errorOf(again);
    ASSERT_TRUE(app.servers.DeleteServer(again->ID, true));
    app.imports.importFaults = {};
  }
}

// A folder inside a managed server's folder, or holding one, may be imported in place or as a
// copy, with a warning naming that server, however the path reaches it; it is not moved.
TEST_F(Import, NestedServerFoldersAreAllowedWithAWarning) {
  const std::string dir = javaFolder("Outer");
  auto outer = app.imports.ImportServer(input(dir));
  ASSERT_TRUE(outer) << errorOf(outer);
  fs::create_directories(dir + "/inner");
  fs::create_directory_symlink(dir, root + "/outer-link");
  const std::string inside =
      "This folder is inside the folder of your Mavol server \"Blocky\", so that server's backups and "
      "restores also take in this server's files.";
  const std::string holds =
      "This folder holds the folder of your Mavol server \"Blocky\", so this server's backups and restores "
      "also take in that server's files.";
  struct Case {
    std::string folder, want;
  } cases[] = {
      {dir + "/inner", inside},
      {root + "/outer-link/inner", inside},
      {root + "/elsewhere", holds},
      {root + "/elsewhere/Outer-sibling", ""},
  };
  fs::create_directories(root + "/elsewhere/Outer-sibling");
  const int64_t valheim = catalogueGame("valheim").ID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto scan = app.imports.ScanImportFolder(c.folder, valheim);
    ASSERT_TRUE(scan) << errorOf(scan);
    EXPECT_EQ(scan->Errors, Strings{});
    Strings nested;
    for (const auto& w : scan->Warnings)
      if (w.find("the folder of your Mavol server") != std::string::npos) nested.push_back(w);
    EXPECT_EQ(nested, c.want.empty() ? Strings{} : Strings{c.want});
  }

  // A move would take the managed server's files, or the folder they are in, away; a copy reads
  // the folder, so it waits for no restore of that server: one under way refuses it.
  const std::pair<std::string, std::string> moves[] = {
      {dir + "/inner",
       "This folder is inside the folder of your Mavol server \"Blocky\", so moving it would take files from "
       "that server. Import it in place or as a copy."},
      {root + "/elsewhere",
       "This folder holds the folder of your Mavol server \"Blocky\", so moving it would take that server's "
       "files away. Import it in place or as a copy."},
  };
  for (const auto& [folder, why] : moves) {
    auto in = input(folder, "move");
    in.GameID = valheim;
    EXPECT_EQ(errorOf(app.imports.ImportServer(in)), why);
    EXPECT_TRUE(fs::is_directory(folder));
  }
  auto copy = input(dir + "/inner", "copy");
  copy.GameID = valheim;
  {
    auto restoring = app.core.claims.take(*outer, app::ServerClaims::Kind::Restore);
    EXPECT_EQ(errorOf(app.imports.ImportServer(copy)),
              "a restore of the server \"Blocky\" is under way: its folder holds this server's folder");
  }
  EXPECT_EQ(serverCount(), 1u);
  auto copied = app.imports.ImportServer(copy);
  ASSERT_TRUE(copied) << errorOf(copied);
  ASSERT_TRUE(app.servers.DeleteServer(copied->ID, true));

  auto in = input(dir + "/inner");
  in.GameID = valheim;
  auto inner = app.imports.ImportServer(in);
  ASSERT_TRUE(inner) << errorOf(inner);
  EXPECT_EQ(lastImportLine(), "Import: " + inside);
}

// An in-place import of a folder inside a server's meets a delete of that server with its files
// as overlapping work does: the one that comes second is refused, and no server is ever listed
// whose folder the delete took.
TEST_F(Import, ADeleteAndAnInPlaceImportAtOnce) {
  const int64_t valheim = catalogueGame("valheim").ID;
  auto outerServer = [&](const std::string& name) {
    app::NewServerInput in;
    in.Name = name;
    in.GameID = valheim;
    auto s = app.servers.CreateServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    fs::create_directories(s->Directory + "/world");
    for (int i = 0; i < 50; ++i) writeText(fmt::format("{}/world/f{}.db", s->Directory, i), "x");
    return *s;
  };
  auto inPlace = [&](const std::string& folder) {
    auto in = input(folder);
    in.GameID = valheim;
    in.Name = "World";
    return in;
  };

  // The import first: until its record holds the folder the delete is refused by its claim, and
  // after that by the record.
  const auto outer = outerServer("Outer");
  Strings during;
  app.imports.importFaults.beforeStoreFolder = [&](int64_t) -> Status {
    during.push_back(errorOf(app.servers.DeleteServer(outer.ID, true)));
    return ok();
  };
  auto inner = app.imports.ImportServer(inPlace(outer.Directory + "/world"));
  ASSERT_TRUE(inner) << errorOf(inner);
  app.imports.importFaults = {};
  EXPECT_EQ(during, Strings{"the server \"World\" is being imported: its folder is inside this server's folder"});
  EXPECT_EQ(errorOf(app.servers.DeleteServer(outer.ID, true)),
            "This server's folder holds the folder of your Mavol server \"World\": delete that server first, or "
            "delete this one without its files");
  EXPECT_EQ(readText(outer.Directory + "/world/f0.db"), "x");
  ASSERT_TRUE(app.servers.DeleteServer(inner->ID, false));

  // The delete first: the import is refused while the delete holds its claim.
  {
    auto deleting = app.core.claims.take(outer, app::ServerClaims::Kind::Delete);
    ASSERT_TRUE(deleting);
    EXPECT_EQ(errorOf(app.imports.ImportServer(inPlace(outer.Directory + "/world"))),
              "the server \"Outer\" is being deleted: its folder holds this server's folder");
  }
  ASSERT_TRUE(app.servers.DeleteServer(outer.ID, true));
  EXPECT_EQ(serverCount(), 0u);

  // At one moment: exactly one of the two goes ahead, and whatever is listed has its folder.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto a = outerServer(fmt::format("Outer {}", round));
    std::latch start(2);
    Status deleted = ok();
    Result<database::Server> imported = fail("not run");
    {
      std::jthread del([&] {
        start.arrive_and_wait();
        deleted = app.servers.DeleteServer(a.ID, true);
      });
      std::jthread imp([&] {
        start.arrive_and_wait();
        imported = app.imports.ImportServer(inPlace(a.Directory + "/world"));
      });
    }
    EXPECT_NE(bool(deleted), bool(imported)) << errorOf(deleted) << " / " << errorOf(imported);
    for (const auto& s : app.servers.GetServers().value_or(std::vector<database::Server>{}))
      EXPECT_TRUE(fs::is_directory(s.Directory)) << s.Name << " is listed without its folder " << s.Directory;
    if (imported) {
      EXPECT_EQ(readText(a.Directory + "/world/f49.db"), "x");
      ASSERT_TRUE(app.servers.DeleteServer(imported->ID, false));
      ASSERT_TRUE(app.servers.DeleteServer(a.ID, true));
    }
    EXPECT_FALSE(fs::exists(a.Directory));
  }
  EXPECT_EQ(serverCount(), 0u);
}

// A folder imported in place through a link is stored by its real path, so it stays inside the
// server whose folder holds it once the link is gone: that server's delete with files keeps it.
TEST_F(Import, AServerImportedThroughALinkKeepsItsRealFolder) {
  app::NewServerInput outerIn;
  outerIn.Name = "Outer";
  outerIn.GameID = catalogueGame("valheim").ID;
  auto outer = app.servers.CreateServer(outerIn);
  ASSERT_TRUE(outer) << errorOf(outer);
  const std::string real = fs::canonical(outer->Directory).string() + "/world";
  fs::create_directories(real);
  writeText(real + "/world.db", "inner");
  const std::string link = root + "/world-link";
  fs::create_directory_symlink(outer->Directory + "/world", link);

  auto in = input(link + "/");
  in.GameID = outerIn.GameID;
  in.Name = "Inner";
  auto inner = app.imports.ImportServer(in);
  ASSERT_TRUE(inner) << errorOf(inner);
  EXPECT_EQ(inner->Directory, real);
  EXPECT_EQ(app.servers.GetServer(inner->ID).value().Directory, real);

  fs::remove(link);
  EXPECT_EQ(errorOf(app.servers.DeleteServer(outer->ID, true)),
            "This server's folder holds the folder of your Mavol server \"Inner\": delete that server first, or "
            "delete this one without its files");
  EXPECT_EQ(readText(real + "/world.db"), "inner");
  EXPECT_EQ(app.servers.CheckDeleteServer(inner->ID).value()["keepsFolder"], real);
}

TEST_F(Import, PickServerFolderAsksTheShell) {
  shell.folder = "/srv/game";
  EXPECT_EQ(app.imports.PickServerFolder().value_or("?"), "/srv/game");
  shell.folder = "";
  EXPECT_EQ(app.imports.PickServerFolder().value_or("?"), "");
  EXPECT_EQ(shell.folderTitles, (Strings{"Choose the existing server folder", "Choose the existing server folder"}));
}

}  // namespace
}  // namespace mavol::testing
