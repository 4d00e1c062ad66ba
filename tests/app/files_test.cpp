// The server file browser: confinement to the server folder (lexically and through symlinks),
// the edit size limit, what each operation leaves on disk, changes refused while the folder is
// replaced or removed, and Mavol's own staging folders kept out of view and reach.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "archive/staging.hpp"
#include "common/dirs.hpp"
#include "common/text.hpp"
#include "server_fixture.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

class ServerFiles : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    oldMask = umask(022);
    app::NewServerInput in;
    in.Name = "a";
    in.GameID = catalogueGame("valheim").ID;
    auto s = app.servers.CreateServer(in);
    ASSERT_TRUE(s);
    id = s->ID;
    dir = s->Directory;
    // A sibling whose name has the server folder's name as a prefix, and a folder outside.
    sibling = dir + "bc";
    fs::create_directories(sibling);
    writeText(sibling + "/secret.txt", "sibling secret");
    outside = root + "/outside";
    fs::create_directories(outside + "/sub");
    writeText(outside + "/secret.txt", "outside secret");

    fs::create_directories(dir + "/config");
    fs::create_directories(dir + "/logs");
    writeText(dir + "/config/server.cfg", "port=1\n");
  }
  void TearDown() override {
    umask(oldMask);
    AppServers::TearDown();
  }

  int64_t id = 0;
  std::string dir, sibling, outside;
  mode_t oldMask = 022;
};

std::vector<std::string> names(const std::vector<app::FileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Name);
  return out;
}

// Every operation, each given one path; the result as its error text ("" on success).
std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> operations(
    app::App& app, int64_t id) {
  return {
      {"ListFiles", [&app, id](const std::string& p) { return errorOf(app.files.ListFiles(id, p)); }},
      {"ReadFile", [&app, id](const std::string& p) { return errorOf(app.files.ReadFile(id, p)); }},
      {"WriteFile", [&app, id](const std::string& p) { return errorOf(app.files.WriteFile(id, p, "x")); }},
      {"CreateFolder", [&app, id](const std::string& p) { return errorOf(app.files.CreateFolder(id, p)); }},
      {"DeleteFile", [&app, id](const std::string& p) { return errorOf(app.files.DeleteFile(id, p)); }},
  };
}

TEST_F(ServerFiles, PathsThatClimbOutAreRefusedByEveryOperation) {
  const std::string siblingName = fs::path(sibling).filename().string();
  for (const std::string& path :
       {std::string(".."), std::string("../x"), std::string("logs/../../x"), std::string("../a"),
        "../" + siblingName + "/secret.txt", std::string("/../outside"),
        std::string("config/../../../outside/secret.txt")}) {
    for (const auto& [op, run] : operations(app, id))
      EXPECT_EQ(run(path), "path escapes the server directory") << op << " " << path;
  }
  EXPECT_EQ(readText(sibling + "/secret.txt"), "sibling secret");
  EXPECT_TRUE(fs::exists(dir));
}

// Every path below the folder, as text, links not followed.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Hostile names from the page through every operation. After each call the sibling server's
// files, the servers folder and this server's own files are as they were (an absolute name may
// only make folders inside this server's folder).
TEST_F(ServerFiles, HostilePathsReachNothingBeyondTheirServerFolder) {
  app::NewServerInput in;
  in.Name = "b";
  in.GameID = catalogueGame("valheim").ID;
  auto other = app.servers.CreateServer(in);
  ASSERT_TRUE(other) << errorOf(other);
  writeText(other->Directory + "/world.dat", "other world");
  const std::string serversDir = fs::path(dir).parent_path().string();
  const auto servers = tree(serversDir);
  fs::create_symlink(other->Directory, dir + "/other");
  const auto own = tree(dir);

  const std::string esc = "path escapes the server directory", any = "*";
  const std::string longName(300, 'x');
  std::string longPath;
  for (int i = 0; i < 2100; ++i) longPath += "d/";
  const std::string absolute = other->Directory + "/world.dat";
  struct Case {
    std::string path;
    std::array<std::string, 5> want;  // ListFiles, ReadFile, WriteFile, CreateFolder, DeleteFile
  };
  std::vector<Case> cases = {
      {".", {"", "that is a directory", any, "", "refusing to delete the server root"}},
      {"..", {esc, esc, esc, esc, esc}},
      {absolute, {any, any, any, "", ""}},
      {longName, {any, any, any, any, any}},
      {"worlds/" + longName, {any, any, any, any, ""}},
      {longPath, {any, any, any, any, any}},
      {"other", {any, any, any, any, ""}},
      {"other/world.dat", {any, any, any, any, any}},
  };
  using namespace std::string_literals;
  for (std::string p :
       {"\0"s, "con\0fig"s, ".\0"s, "..\0"s, "..\0/x"s, "config/..\0"s, "other\0"s}) {
    const std::string nul = "path " + quote(p) + " holds a NUL byte";
    cases.push_back({p, {nul, nul, nul, nul, nul}});
  }
  for (const auto& c : cases) {
    const auto ops = operations(app, id);
    for (size_t i = 0; i < ops.size(); ++i) {
      const auto& [op, run] = ops[i];
      const std::string shown = std::string(op) + " " + quote(c.path.substr(0, 40));
      if (!fs::exists(fs::symlink_status(dir + "/other")))
        fs::create_symlink(other->Directory, dir + "/other");
      const std::string got = run(c.path);
      if (c.want[i] == any)
        EXPECT_NE(got, "") << shown;
      else
        EXPECT_EQ(got, c.want[i]) << shown;

      EXPECT_EQ(readText(other->Directory + "/world.dat"), "other world") << shown;
      for (const auto& p : servers)
        EXPECT_TRUE(fs::exists(fs::symlink_status(serversDir + "/" + p))) << shown << " " << p;
      EXPECT_EQ(readText(dir + "/config/server.cfg"), "port=1\n") << shown;
      if (c.path != absolute) {
        auto now = tree(dir);
        now.insert("other");  // DeleteFile of the link removes the link alone
        EXPECT_EQ(now, own) << shown;
      }
    }
    if (c.path == absolute) {
      // The folders it made are this server's own.
      EXPECT_TRUE(fs::is_directory(dir + absolute.substr(0, absolute.rfind('/'))));
      fs::remove_all(dir + absolute.substr(0, absolute.find('/', 1)));
    }
  }
}

// An absolute name is a path under the server folder, never the host's own file.
TEST_F(ServerFiles, AnAbsoluteNameIsPlacedUnderTheFolder) {
  EXPECT_NE(errorOf(app.files.ReadFile(id, "/etc/passwd")), "");  // there is no etc in the folder
  EXPECT_NE(errorOf(app.files.WriteFile(id, "/etc/passwd", "x")), "");  // nor may one appear by itself
  EXPECT_FALSE(fs::exists(dir + "/etc"));
  auto made = app.files.CreateFolder(id, "/etc");
  ASSERT_TRUE(made) << errorOf(made);
  ASSERT_TRUE(app.files.WriteFile(id, "/etc/passwd", "mine"));
  EXPECT_EQ(readText(dir + "/etc/passwd"), "mine");
  EXPECT_EQ(*app.files.ReadFile(id, "/etc/passwd"), "mine");
  EXPECT_EQ(names(*app.files.ListFiles(id, "/etc")), std::vector<std::string>{"passwd"});
}

TEST_F(ServerFiles, SymlinksThatLeadOutAreRefusedAndLinksThatStayInsideWork) {
  fs::create_symlink("../../../outside", dir + "/out");   // relative, climbing out
  fs::create_symlink(outside, dir + "/abs");              // absolute, outside
  fs::create_symlink(outside + "/secret.txt", dir + "/secret-link");
  fs::create_symlink("config", dir + "/cfg");             // stays inside
  fs::create_symlink("../config/server.cfg", dir + "/logs/current.cfg");

  for (const std::string path : {"out", "out/secret.txt", "out/sub", "abs/secret.txt", "abs/new",
                                 "secret-link", "abs/sub/deeper"}) {
    for (const auto& [op, run] : operations(app, id)) {
      // Deleting the link itself is allowed (below); everything through it is not.
      if (std::string(op) == "DeleteFile" && (path == "out" || path == "secret-link")) continue;
      EXPECT_NE(run(path), "") << op << " " << path;
    }
  }
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside secret");
  EXPECT_FALSE(fs::exists(outside + "/new"));
  EXPECT_FALSE(fs::exists(outside + "/sub/deeper"));
  EXPECT_EQ(fs::directory_iterator(outside + "/sub"), fs::directory_iterator());

  // Inside: reads, writes and listings through the links.
  EXPECT_EQ(*app.files.ReadFile(id, "cfg/server.cfg"), "port=1\n");
  EXPECT_EQ(*app.files.ReadFile(id, "logs/current.cfg"), "port=1\n");
  ASSERT_TRUE(app.files.WriteFile(id, "cfg/server.cfg", "port=2\n"));
  EXPECT_EQ(readText(dir + "/config/server.cfg"), "port=2\n");
  // A file reached through a link has its content replaced; the link stays a link.
  ASSERT_TRUE(app.files.WriteFile(id, "logs/current.cfg", "port=3\n"));
  EXPECT_EQ(readText(dir + "/config/server.cfg"), "port=3\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/logs/current.cfg"));
  ASSERT_TRUE(app.files.WriteFile(id, "cfg/server.cfg", "port=2\n"));
  auto viaLink = app.files.ListFiles(id, "cfg");
  ASSERT_TRUE(viaLink) << errorOf(viaLink);
  EXPECT_EQ(names(*viaLink), std::vector<std::string>{"server.cfg"});
  ASSERT_TRUE(app.files.CreateFolder(id, "cfg/mods/extra"));
  EXPECT_TRUE(fs::is_directory(dir + "/config/mods/extra"));

  // Deleting a link removes the link, never what it points to.
  ASSERT_TRUE(app.files.DeleteFile(id, "out"));
  ASSERT_TRUE(app.files.DeleteFile(id, "secret-link"));
  ASSERT_TRUE(app.files.DeleteFile(id, "cfg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/out")));
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside secret");
  EXPECT_TRUE(fs::exists(dir + "/config/server.cfg"));
}

TEST_F(ServerFiles, ListingsOfTheRootAndOfSubfolders) {
  writeText(dir + "/b.txt", "12345");
  writeText(dir + "/a.txt", "");
  for (const std::string path : {"", ".", "/", "logs/..", "config/../logs/../"}) {
    auto list = app.files.ListFiles(id, path);
    ASSERT_TRUE(list) << path << ": " << errorOf(list);
    EXPECT_EQ(names(*list), (std::vector<std::string>{"a.txt", "b.txt", "config", "logs"})) << path;
  }
  auto list = *app.files.ListFiles(id, "");
  EXPECT_FALSE(list[1].IsDir);
  EXPECT_EQ(list[1].Size, 5);
  EXPECT_TRUE(list[2].IsDir);
  struct stat st{};
  ASSERT_EQ(stat((dir + "/b.txt").c_str(), &st), 0);
  EXPECT_EQ(list[1].ModTimeNs / 1'000'000'000, st.st_mtim.tv_sec);

  // The page's form: [] for an empty folder, RFC 3339 times.
  auto empty = app.operations().call("ListFiles", Json::array({id, "logs"}));
  ASSERT_TRUE(empty) << errorOf(empty);
  EXPECT_EQ(*empty, Json::array());
  auto page = app.operations().call("ListFiles", Json::array({id, "config"}));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0]["name"], "server.cfg");
  EXPECT_EQ((*page)[0]["isDir"], false);
  EXPECT_EQ((*page)[0]["size"], 7);
  EXPECT_TRUE(parseRfc3339((*page)[0]["modTime"].get<std::string>()).has_value());

  EXPECT_NE(errorOf(app.files.ListFiles(id, "missing")), "");
  EXPECT_NE(errorOf(app.files.ListFiles(id, "b.txt")), "");
}

TEST_F(ServerFiles, ReadingStopsAtTwoMebibytes) {
  writeText(dir + "/exact.bin", std::string(2097152, 'a'));
  writeText(dir + "/over.bin", std::string(2097153, 'b'));
  writeText(dir + "/big.bin", std::string(3145728, 'c'));
  auto exact = app.files.ReadFile(id, "exact.bin");
  ASSERT_TRUE(exact) << errorOf(exact);
  EXPECT_EQ(exact->size(), 2097152u);
  EXPECT_EQ(errorOf(app.files.ReadFile(id, "over.bin")), "file is too large to edit (2048 KB)");
  EXPECT_EQ(errorOf(app.files.ReadFile(id, "big.bin")), "file is too large to edit (3072 KB)");
  EXPECT_EQ(errorOf(app.files.ReadFile(id, "config")), "that is a directory");
  EXPECT_EQ(errorOf(app.files.ReadFile(id, "")), "that is a directory");
  // Content comes back as it is, bytes included.
  writeText(dir + "/raw.bin", std::string("a\0\xff\r\n", 5));
  EXPECT_EQ(*app.files.ReadFile(id, "raw.bin"), std::string("a\0\xff\r\n", 5));
}

// The page is told when what it shows is not the file's own text: invalid UTF-8 reaches it
// replaced, and a NUL cuts text fields.
TEST_F(ServerFiles, ThePageIsToldWhenAFileIsNotText) {
  const struct {
    const char* name;
    std::string bytes;
    bool binary;
  } cases[] = {
      {"plain.cfg", "port=1\r\nname=Café\n", false},
      {"replacement.txt", "real \xef\xbf\xbd stays text", false},  // a U+FFFD that is in the file
      {"empty.txt", "", false},
      {"latin1.txt", "caf\xe9", true},
      {"nul.dat", std::string("ab\0cd", 5), true},
      {"cut.txt", "ends mid-character \xc3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir + "/" + c.name, c.bytes);
    auto r = app.operations().call("ReadFile", Json::array({id, c.name}));
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ((*r)["binary"], c.binary);
    if (!c.binary) {
      EXPECT_EQ((*r)["text"], c.bytes);
    }
  }
  EXPECT_EQ(errorOf(app.operations().call("ReadFile", Json::array({id, "config"}))), "that is a directory");
}

TEST_F(ServerFiles, WritesAndFoldersGetTheirModes) {
  ASSERT_TRUE(app.files.WriteFile(id, "config/new.cfg", "a=1\n"));
  struct stat st{};
  ASSERT_EQ(stat((dir + "/config/new.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Replacing keeps the file and its mode, only the content changes.
  chmod((dir + "/config/new.cfg").c_str(), 0600);
  ASSERT_TRUE(app.files.WriteFile(id, "config/new.cfg", "b"));
  EXPECT_EQ(readText(dir + "/config/new.cfg"), "b");
  ASSERT_EQ(stat((dir + "/config/new.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(errorOf(app.files.WriteFile(id, "nothere/new.cfg", "x")), "");  // no parents made
  EXPECT_FALSE(fs::exists(dir + "/nothere"));

  ASSERT_TRUE(app.files.CreateFolder(id, "worlds/one/region"));
  ASSERT_EQ(stat((dir + "/worlds/one/region").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(app.files.CreateFolder(id, "worlds/one"));  // existing: no error
  EXPECT_TRUE(app.files.CreateFolder(id, ""));
  EXPECT_NE(errorOf(app.files.CreateFolder(id, "config/server.cfg/x")), "");
}

TEST_F(ServerFiles, DeletingNeverRemovesTheServerFolder) {
  for (const std::string path : {"", ".", "/", "logs/..", "./config/.."})
    EXPECT_EQ(errorOf(app.files.DeleteFile(id, path)), "refusing to delete the server root") << path;
  EXPECT_TRUE(fs::exists(dir + "/config/server.cfg"));

  // A tree goes whole; a link inside it goes without what it points to.
  fs::create_directories(dir + "/worlds/one/region");
  writeText(dir + "/worlds/one/region/r.0.0", "x");
  fs::create_symlink(outside, dir + "/worlds/one/outside-link");
  ASSERT_TRUE(app.files.DeleteFile(id, "worlds"));
  EXPECT_FALSE(fs::exists(dir + "/worlds"));
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside secret");
  ASSERT_TRUE(app.files.DeleteFile(id, "config/server.cfg"));
  EXPECT_FALSE(fs::exists(dir + "/config/server.cfg"));
  EXPECT_TRUE(app.files.DeleteFile(id, "missing"));
  EXPECT_TRUE(app.files.DeleteFile(id, "missing/deeper"));
  EXPECT_TRUE(fs::is_directory(dir));
}

// While a restore, install or deletion holds the server, its files are read but not changed; a
// start or a backup under way lets a change be.
TEST_F(ServerFiles, ChangesAreRefusedWhileTheFolderIsReplacedOrRemoved) {
  const auto s = *app.servers.GetServer(id);
  using Kind = app::ServerClaims::Kind;
  const std::pair<Kind, std::string> holders[] = {
      {Kind::Restore, "a restore of this server is under way"},
      {Kind::Install, "an install is already running"},
      {Kind::Delete, "server is being deleted"},
      {Kind::Start, ""},
      {Kind::Backup, ""},
  };
  for (const auto& [kind, reason] : holders) {
    SCOPED_TRACE(reason);
    auto held = app.core.claims.take(s, kind);
    ASSERT_TRUE(held);
    EXPECT_EQ(errorOf(app.configFiles.SaveConfigFile(id, "config/server.cfg", "port=3\n", true).error), reason);
    EXPECT_EQ(errorOf(app.files.WriteFile(id, "config/server.cfg", "port=2\n")), reason);
    if (!reason.empty()) {
      EXPECT_EQ(errorOf(app.configFiles.RevertConfigFile(id, "config/server.cfg")), reason);
    }
    EXPECT_EQ(errorOf(app.files.CreateFolder(id, "made")), reason);
    EXPECT_EQ(errorOf(app.files.DeleteFile(id, "logs")), reason);
    EXPECT_EQ(readText(dir + "/config/server.cfg"), reason.empty() ? "port=2\n" : "port=1\n");
    EXPECT_EQ(fs::exists(dir + "/made"), reason.empty());
    EXPECT_EQ(fs::exists(dir + "/logs"), !reason.empty());
    EXPECT_TRUE(app.files.ReadFile(id, "config/server.cfg"));
    EXPECT_TRUE(app.files.ListFiles(id, ""));
    fs::create_directories(dir + "/logs");
    fs::remove(dir + "/made");
  }
}

// The folders Mavol stages a restore or an install in are not listed, at any depth, and no
// operation takes a path through one.
TEST_F(ServerFiles, StagingFoldersAreHiddenAndRefused) {
  auto rootFd = files::openFolder(dir);
  ASSERT_TRUE(rootFd);
  auto staging = archive::Staging::make(rootFd->get(), dir, archive::Work::Restore, app.core.moves);
  ASSERT_TRUE(staging) << errorOf(staging);
  const std::string name = (*staging)->name();
  fs::create_directories(dir + "/config/" + name);
  writeText(dir + "/config/" + name + "/f", "x");
  EXPECT_EQ(names(*app.files.ListFiles(id, "")), (std::vector<std::string>{"config", "logs"}));
  EXPECT_EQ(names(*app.files.ListFiles(id, "config")), (std::vector<std::string>{"server.cfg"}));
  for (const std::string& path : {name, "/" + name + "/new", "config/" + name, "config/" + name + "/f"})
    for (const auto& [op, run] : operations(app, id))
      EXPECT_EQ(run(path), "that name is reserved for Mavol's own work") << op << " " << path;
  EXPECT_EQ(readText(dir + "/config/" + name + "/f"), "x");
  EXPECT_TRUE(fs::is_directory(dir + "/" + name));
}

TEST_F(ServerFiles, SignInAndAServerFolderAreNeeded) {
  auto s = *app.servers.GetServer(id);
  s.Directory = "  ";
  ASSERT_TRUE(app.core.db->UpdateServer(s));
  for (const auto& [op, run] : operations(app, id)) EXPECT_EQ(run("x"), "server has no directory") << op;
  for (const auto& [op, run] : operations(app, 999999)) EXPECT_EQ(run("x"), "not found") << op;
  app.users.Logout();
  for (const auto& [op, run] : operations(app, id)) EXPECT_EQ(run("x"), "sign in to continue") << op;
}

}  // namespace
}  // namespace mavol::testing
