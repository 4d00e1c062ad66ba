// A move import that has to copy (another file system): what is written to its source meanwhile,
// and what a cut during the removal of its source leaves for the next start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cut_child.hpp"
#include "app/server_fixture.hpp"
#include "common/paths.hpp"
#include "common/setaside.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

int acrossFileSystems(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

void javaFolder(const std::string& dir) {
  fs::create_directories(dir + "/world");
  writeText(dir + "/server.properties", "motd=Blocky\nserver-port=25570\n");
  writeText(dir + "/eula.txt", "eula=true\n");
  writeText(dir + "/server.jar", "jar");
  for (int i = 0; i < 20; ++i) writeText(dir + "/world/r" + std::to_string(i), std::string(1012, 'r'));
}

Strings entries(const std::string& dir) {
  Strings out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Strings logLines(app::App& app, const std::string& level) {
  Strings out;
  if (auto logs = app.core.db->RecentLogs(200))
    for (const auto& l : *logs)
      if (l.Level == level) out.push_back(l.Message);
  std::sort(out.begin(), out.end());
  return out;
}

class ImportMove : public AppServers {
 protected:
  std::string source() { return root + "/elsewhere/Blocky"; }
};

// Written between the copy and the removal of the source: new files, a file grown, a file cut. The
// import fails saying so, the source stays with every write, and nothing of the import is left.
TEST_F(ImportMove, ASourceWrittenDuringTheMoveIsKeptAndTheImportFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::string what;                                // as the error names it
    std::function<bool(const std::string&)> kept;  // what was written is there as the writer left it
  } cases[] = {
      {"new files",
       [](const std::string& dir) {
         fs::create_directories(dir + "/world/new");
         writeText(dir + "/world/new/chunk", "fresh");
       },
       "world/new is new", [](const std::string& dir) { return readText(dir + "/world/new/chunk") == "fresh"; }},
      {"a file grown", [](const std::string& dir) { writeText(dir + "/world/r3", std::string(2000, 'g')); },
       "world/r3 changed", [](const std::string& dir) { return readText(dir + "/world/r3") == std::string(2000, 'g'); }},
      {"a file cut", [](const std::string& dir) { fs::resize_file(dir + "/world/r7", 512); }, "world/r7 changed",
       [](const std::string& dir) { return fs::file_size(dir + "/world/r7") == 512; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = source();
    javaFolder(dir);
    app.imports.importFaults.rename = acrossFileSystems;
    app.imports.importFaults.beforeStoreFolder = [&](int64_t) -> Status {
      c.write(dir);
      return ok();
    };
    app::ImportInput in;
    in.Path = dir;
    in.Mode = "move";
    auto s = app.imports.ImportServer(in);
    EXPECT_EQ(errorOf(s), "files in " + dir + " changed while Mavol copied them (" + c.what +
                              "), so Mavol kept that folder as it is and removed nothing from it: import it "
                              "again once nothing writes to it");
    EXPECT_TRUE(c.kept(dir));
    EXPECT_EQ(readText(dir + "/server.jar"), "jar");
    EXPECT_TRUE(app.servers.GetServers().value().empty());
    EXPECT_TRUE(entries(app.core.cfg.ServersDir).empty());
    EXPECT_TRUE(entries(dataDir + "/deleting").empty());
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    EXPECT_EQ(entries(root + "/elsewhere"), Strings{"Blocky"}) << "nothing set aside beside it";
    app.imports.importFaults = {};
    fs::remove_all(root + "/elsewhere");
  }
}

// Where the child stops, as a cut would: at a step of its source's removal.
std::string cutStep;
CutChild::Say cutSay;
bool stopAt(std::string_view step) {
  if (step == cutStep) {
    cutSay("cut");
    for (;;) ::pause();
  }
  return false;
}

class ImportMoveCut : public TempDataDir {};

// A child that imports `dir` by a move that has to copy, stopped as a cut would at `step` of its
// source's removal (it says "cut" there).
void moveCutAt(CutChild& child, FakeShell& shell, const std::string& dir, const char* step) {
  child.spawn(shell, [dir, step](app::App& program, const CutChild::Say& say) {
    program.imports.importFaults.rename = acrossFileSystems;
    cutStep = step;
    cutSay = say;
    files::setDeleteCutHook(stopAt);
    app::ImportInput in;
    in.Path = dir;
    in.Mode = "move";
    auto s = program.imports.ImportServer(in);
    say(s ? "ok" : "error: " + s.error().message);
  });
}

// The import undone, its source back whole at `dir`, both said in the log (beside what an earlier
// start warned of).
void expectPutBackAndUndone(app::App& app, const std::string& dir, Strings warnedBefore = {}) {
  EXPECT_TRUE(app.core.db->ListServers().value().empty());
  EXPECT_EQ(readText(dir + "/server.jar"), "jar");
  EXPECT_EQ(fs::file_size(dir + "/world/r19"), 1012u);
  EXPECT_TRUE(entries(app.core.cfg.ServersDir).empty());
  const Strings info = logLines(app, "info");
  const std::string line = "Import: put the old folder back at " + dir;
  EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
  // Its copy was whole and placed; only the source's removal had not finished.
  warnedBefore.push_back("Import of \"Blocky\" didn't finish, so Mavol removed the server and its copy at " +
                         app.core.cfg.ServersDir + "/1-blocky.");
  std::sort(warnedBefore.begin(), warnedBefore.end());
  EXPECT_EQ(logLines(app, "warn"), warnedBefore);
}

// A move killed with its source set aside beside its place: before the import was whole, the next
// start puts the source back and undoes the import; after, it finishes the removal, one begun too,
// with an info line. Folders merely shaped like set-asides stay, whatever id they carry. A start
// while the source's folder is away (a bare folder at its path, as a mount point without its disk)
// touches neither the set-aside nor the import, and says so.
TEST_F(ImportMoveCut, ASourceSetAsideWhenCutIsFinishedByItsRecordAtTheNextStart) {
  struct Case {
    const char* step;
    bool whole;  // the import was whole when cut
    bool away;   // a start comes first while the source's folder is away
  } cases[] = {{"set aside", false, false}, {"committed", true, false}, {"set aside", false, true},
               {"committed", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.away ? ", away first" : ""));
    const std::string parent = root + "/elsewhere", dir = parent + "/Blocky";
    javaFolder(dir);
    const Strings planted = {".Blocky.removing-0badf00d", ".mavol-deleting-1-0badf00d"};
    for (const auto& p : planted) {
      fs::create_directories(parent + "/" + p);
      writeText(parent + "/" + p + "/keep", "x");
    }
    {
      FakeShell childShell;
      CutChild child;
      moveCutAt(child, childShell, dir, c.step);
      ASSERT_EQ(child.heard(), "cut");
      child.kill();
    }
    // Set aside beside its place under a name of Mavol's own, which its record names.
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_EQ(entries(dataDir + "/deleting").size(), 1u);
    std::string aside;
    for (const auto& name : entries(parent))
      if (name.starts_with(".mavol-deleting-1-") && name != planted[1]) aside = parent + "/" + name;
    ASSERT_FALSE(aside.empty()) << "set aside beside its place";
    if (c.whole) fs::remove_all(aside + "/world");  // its removal under way
    Strings warnedBefore;
    if (c.away) {
      fs::rename(parent, root + "/disk");
      fs::create_directories(parent);
      const auto before = c.whole ? Strings{} : entries(dataDir + "/imports");
      FakeShell shell;
      app::App app;
      app.startup(shell);
      ASSERT_TRUE(shell.fatals.empty());
      EXPECT_EQ(entries(dataDir + "/deleting").size(), 1u);
      EXPECT_EQ(entries(dataDir + "/imports"), before);
      EXPECT_TRUE(fs::is_empty(parent));
      const std::string moved = root + "/disk/" + paths::baseName(aside);
      EXPECT_EQ(readText(moved + "/server.jar"), "jar");
      const auto listed = app.core.db->ListServers().value();
      ASSERT_EQ(listed.size(), 1u) << "the import waits for its source";
      if (!c.whole) {
        EXPECT_EQ(refusalOf(app.core.claimServer(listed[0].ID, app::ServerClaims::Kind::Start)),
                  "this server is being imported: wait until its import has finished");
      }
      const std::string line = fmt::format(
          "Import: Mavol keeps the old folder \"{}\", set aside as \"{}\", for a later start: its folder \"{}\" "
          "is not there now (a disk not mounted?)",
          dir, aside, parent);
      warnedBefore = logLines(app, "warn");
      EXPECT_NE(std::find(warnedBefore.begin(), warnedBefore.end(), line), warnedBefore.end()) << line;
      app.shutdown();
      fs::remove(parent);
      fs::rename(root + "/disk", parent);
    }

    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(entries(dataDir + "/deleting").empty());
    for (const auto& p : planted) EXPECT_EQ(readText(parent + "/" + p + "/keep"), "x") << p;
    const auto listed = app.core.db->ListServers().value();
    const Strings info = logLines(app, "info");
    if (c.whole) {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(readText(listed[0].Directory + "/server.jar"), "jar");
      EXPECT_EQ(fs::file_size(listed[0].Directory + "/world/r19"), 1012u);
      EXPECT_FALSE(fs::exists(dir));
      const std::string line = "Import: finished removing the old folder " + dir + " (set aside as " + aside +
                               "), whose files this server's folder holds";
      EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
      EXPECT_EQ(logLines(app, "warn"), warnedBefore);
    } else {
      expectPutBackAndUndone(app, dir, warnedBefore);
    }
    app.shutdown();
    fs::remove_all(dataDir);
    fs::remove_all(parent);
  }
}

// A move whose copy ended (killed) with its source set aside, found by a copy that runs on: before
// the import was whole, the live copy puts the source back and undoes the import; after, the server
// is whole and usable, and the set-aside stays with its record for the next start to finish.
TEST_F(ImportMoveCut, ASourceSetAsideByACopyThatEndedIsPutBackByTheLiveOne) {
  struct Case {
    const char* step;
    bool whole;
  } cases[] = {{"set aside", false}, {"committed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string parent = root + "/elsewhere", dir = parent + "/Blocky";
    javaFolder(dir);
    FakeShell childShell;
    CutChild child;
    moveCutAt(child, childShell, dir, c.step);
    ASSERT_EQ(child.heard(), "cut");

    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    child.kill();
    app.imports.settleEndedCopies();
    const auto listed = app.core.db->ListServers().value();
    EXPECT_TRUE(entries(dataDir + "/imports").empty());
    if (c.whole) {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(readText(listed[0].Directory + "/server.jar"), "jar");
      EXPECT_EQ(refusalOf(app.core.claimServer(listed[0].ID, app::ServerClaims::Kind::Backup)), "");
      EXPECT_FALSE(fs::exists(dir));
      EXPECT_EQ(entries(dataDir + "/deleting").size(), 1u) << "left to the next start";
    } else {
      expectPutBackAndUndone(app, dir);
      EXPECT_EQ(entries(parent), Strings{"Blocky"});
      EXPECT_TRUE(entries(dataDir + "/deleting").empty());
    }
    app.shutdown();
    fs::remove_all(dataDir);
    fs::remove_all(parent);
  }
}

}  // namespace
}  // namespace mavol::testing
