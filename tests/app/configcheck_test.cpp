// The config editor on a real server folder: the copy kept beside a saved file, revert, the
// refusals, and what links inside and outside the folder do.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "server_fixture.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

// Drives saves, reverts and validations against a server folder that each test gets on the real
// disk, then judges them by reading back texts, modes, links and folder listings. SetUp makes the
// server through the app, and the helpers address it by the shared id while the checks read the
// same folder through dir. Most tests call the editor directly through save and revert, where an
// empty string means success; the last one goes through the page's operations and their JSON
// arguments. The base SetUp has to run first, as it provides the app that creates the server.
class ConfigEditor : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    // The umask belongs to the whole process: it is fixed so the 0644 checks don't depend on who
    // runs the tests, and put back in TearDown.
    oldMask = umask(022);
    app::NewServerInput in;
    in.Name = "cfg";
    in.GameID = catalogueGame("valheim").ID;
    auto s = app.servers.CreateServer(in);
    ASSERT_TRUE(s);
    id = s->ID;
    dir = s->Directory;
    outside = root + "/outside";
    fs::create_directories(outside);
    writeText(outside + "/secret.txt", "outside secret");
    // Made here because a save never creates a missing parent folder.
    fs::create_directories(dir + "/config");
  }
  void TearDown() override {
    umask(oldMask);
    AppServers::TearDown();
  }

  // Drops the issues and keeps only the error, so a save that went through with warnings also
  // returns "".
  std::string save(const std::string& path, const std::string& text, bool force = false) {
    return errorOf(app.configFiles.SaveConfigFile(id, path, text, force).error);
  }
  std::string revert(const std::string& path) { return errorOf(app.configFiles.RevertConfigFile(id, path)); }
  mode_t modeOf(const std::string& path) {
    // lstat reads the entry itself, so a link put in a file's place would not pass with its
    // target's mode.
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Names in the folder: no temporary file may be left behind.
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting lets a listing be compared with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  int64_t id = 0;
  std::string dir, outside;
  mode_t oldMask = 022;
};

TEST_F(ConfigEditor, SaveKeepsThePreviousVersionAndRevertBringsItBack) {
  const std::string file = dir + "/server.ini", bak = file + ".mavol-bak";
  writeText(file, "a=1\r\n");
  // Unlike the 0644 a new file gets here, so a save that lost the file's own mode would show.
  chmod(file.c_str(), 0600);

  ASSERT_EQ(save("server.ini", "a=2\n"), "");
  EXPECT_EQ(readText(file), "a=2\n");
  EXPECT_EQ(readText(bak), "a=1\r\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(bak), 0644u);

  // The same text again rewrites the file and leaves the copy alone.
  ASSERT_EQ(save("server.ini", "a=2\n"), "");
  // Had the copy been refreshed it would now hold a=2, and the revert below would have nothing
  // older to bring back.
  EXPECT_EQ(readText(bak), "a=1\r\n");

  ASSERT_EQ(revert("server.ini"), "");
  EXPECT_EQ(readText(file), "a=1\r\n");
  // A revert leaves the copy where it is and does not swap the two: a swap would bring a=2 back on
  // this second call.
  ASSERT_EQ(revert("server.ini"), "");
  EXPECT_EQ(readText(file), "a=1\r\n");
  EXPECT_EQ(readText(bak), "a=1\r\n");
  EXPECT_EQ(modeOf(file), 0600u);

  // A new file: 0644, and nothing to keep.
  ASSERT_EQ(save("config/new.ini", "b=1\n"), "");
  EXPECT_EQ(readText(dir + "/config/new.ini"), "b=1\n");
  EXPECT_EQ(modeOf(dir + "/config/new.ini"), 0644u);
  EXPECT_EQ(revert("config/new.ini"), "no previous version saved");
  EXPECT_EQ(revert("never.ini"), "no previous version saved");
  EXPECT_NE(save("missing/new.ini", "b=1\n"), "");  // the folder must exist
  EXPECT_FALSE(fs::exists(dir + "/missing"));

  EXPECT_EQ(names(dir), (std::vector<std::string>{"config", "server.ini", "server.ini.mavol-bak"}));
  EXPECT_EQ(names(dir + "/config"), std::vector<std::string>{"new.ini"});
}

// A save or a revert whose folder is replaced right after its check goes on in the folder it
// checked: nothing is written at the path.
TEST_F(ConfigEditor, SaveAndRevertWriteTheFolderTheyChecked) {
  const std::string away = root + "/away";
  // After this first save the file holds "two" and its copy "one". The save case then leaves
  // "three" with "two" as the copy, which the revert case brings back, so the order of the cases
  // matters.
  writeText(dir + "/config/a.cfg", "one");
  ASSERT_EQ(save("config/a.cfg", "two"), "");
  const struct {
    const char* name;
    std::function<std::string()> work;
    const char* left;
  } cases[] = {
      {"save", [&] { return save("config/a.cfg", "three"); }, "three"},
      {"revert", [&] { return revert("config/a.cfg"); }, "two"},  // the copy the save kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook runs once the work has opened the server's folder: it moves that folder away and
    // puts an empty one at its path. Work that looked the path up again would write into the empty
    // one.
    app.core.folders.afterOpen = [&, done = false](const database::Server&) mutable {
      // Only the first call swaps; a second would try to rename the new folder onto the full one
      // and throw.
      if (std::exchange(done, true)) return;
      fs::rename(dir, away);
      fs::create_directory(dir);
    };
    EXPECT_EQ(c.work(), "");
    app.core.folders.afterOpen = nullptr;
    EXPECT_TRUE(fs::is_empty(dir)) << "written at the path";
    EXPECT_EQ(readText(away + "/config/a.cfg"), c.left);
    // Removes only an empty folder, then the real one returns to its path with the copy the next
    // case needs.
    fs::remove(dir);
    fs::rename(away, dir);
  }
}

TEST_F(ConfigEditor, AFatalIssueRefusesTheSaveUnlessForced) {
  const std::string file = dir + "/server.ini";
  writeText(file, "[General]\nport=1\n");
  auto refused = app.configFiles.SaveConfigFile(id, "server.ini", "[General\nport=2\nport=3\n", false);
  EXPECT_EQ(errorOf(refused.error), "not saved: line 1: section header is missing ']'");
  EXPECT_EQ(refused.issues.size(), 2u);
  EXPECT_EQ(readText(file), "[General]\nport=1\n");
  // A refused save must not touch the copy either, or it would push out an older version worth
  // keeping.
  EXPECT_FALSE(fs::exists(file + ".mavol-bak"));

  auto forced = app.configFiles.SaveConfigFile(id, "server.ini", "[General\nport=2\nport=3\n", true);
  ASSERT_TRUE(forced.error) << errorOf(forced.error);
  ASSERT_EQ(forced.issues.size(), 2u);
  EXPECT_TRUE(forced.issues[0].Fatal);
  EXPECT_FALSE(forced.issues[1].Fatal);
  EXPECT_EQ(readText(file), "[General\nport=2\nport=3\n");
  EXPECT_EQ(readText(file + ".mavol-bak"), "[General]\nport=1\n");

  writeText(dir + "/settings.json", "{}");
  EXPECT_EQ(save("settings.json", " \n"), "not saved: line 0: file is empty");
  EXPECT_EQ(readText(dir + "/settings.json"), "{}");
}

TEST_F(ConfigEditor, LinksInsideAreWrittenThroughAndLinksOutsideAreNeverFollowed) {
  // A copy's name that is a link to a file outside: the link is replaced, the file untouched.
  writeText(dir + "/server.ini", "a=1\n");
  // A copy written through this link would overwrite secret.txt with a=1.
  fs::create_symlink(outside + "/secret.txt", dir + "/server.ini.mavol-bak");
  ASSERT_EQ(save("server.ini", "a=2\n"), "");
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside secret");
  EXPECT_FALSE(fs::is_symlink(dir + "/server.ini.mavol-bak"));
  EXPECT_EQ(readText(dir + "/server.ini.mavol-bak"), "a=1\n");

  // A config that is a link out of the folder: refused, nothing outside written.
  fs::create_symlink(outside + "/secret.txt", dir + "/out.ini");
  fs::create_symlink("../../outside/secret.txt", dir + "/config/up.ini");
  // Bait for a revert that follows the link and looks for a copy beside the target: it would write
  // "planted" over secret.txt.
  writeText(outside + "/secret.txt.mavol-bak", "planted");
  for (const std::string path : {"out.ini", "config/up.ini"}) {
    EXPECT_NE(save(path, "a=3\n"), "") << path;
    // Force overrides fatal issues in the text, not the bounds of the folder.
    EXPECT_NE(save(path, "a=3\n", true), "") << path;
    EXPECT_NE(revert(path), "") << path;
  }
  EXPECT_EQ(readText(outside + "/secret.txt"), "outside secret");
  EXPECT_TRUE(fs::is_symlink(dir + "/out.ini"));

  // A link inside to a file inside: the file it names is saved; the link stays a link.
  writeText(dir + "/config/real.ini", "r=1\n");
  fs::create_symlink("config/real.ini", dir + "/link.ini");
  ASSERT_EQ(save("link.ini", "r=2\n"), "");
  EXPECT_TRUE(fs::is_symlink(dir + "/link.ini"));
  EXPECT_EQ(readText(dir + "/config/real.ini"), "r=2\n");
  // The copy is named after the path that was asked for, not after the file the link leads to, so
  // a revert by the same path finds it.
  EXPECT_EQ(readText(dir + "/link.ini.mavol-bak"), "r=1\n");
  ASSERT_EQ(revert("link.ini"), "");
  EXPECT_EQ(readText(dir + "/config/real.ini"), "r=1\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/link.ini"));
}

TEST_F(ConfigEditor, AFileThatIsNotPlainTextIsNeverReplaced) {
  // The literal is split because a hex escape takes in every hex digit after it, and the "a" would
  // join \xfe. The length of 7 keeps the bytes after the NUL: two, then a, NUL, =, 1 and the
  // newline.
  const std::string bytes("\xff\xfe" "a\0=1\n", 7);
  writeText(dir + "/bin.ini", bytes);
  // NUL is valid UTF-8, yet it too makes a file count as not plain text.
  writeText(dir + "/nul.ini", std::string("a=1\0\n", 5));
  for (const std::string path : {"bin.ini", "nul.ini"})
    for (bool force : {false, true})
      EXPECT_EQ(save(path, "a=1\n", force), "not saved: this file is not plain UTF-8 text") << path;
  EXPECT_EQ(readText(dir + "/bin.ini"), bytes);
  EXPECT_FALSE(fs::exists(dir + "/bin.ini.mavol-bak"));
  EXPECT_FALSE(fs::exists(dir + "/nul.ini.mavol-bak"));

  // A multi-byte character across the boundary of two reads is still plain text.
  std::string big(64 * 1024 - 1, 'x');
  // In UTF-8 the é is two bytes: after 65535 x's its first byte ends the first 64 KiB and its
  // second begins the next.
  big += "é\n";
  writeText(dir + "/big.cfg", big);
  ASSERT_EQ(save("big.cfg", "x\n"), "");
  EXPECT_EQ(readText(dir + "/big.cfg.mavol-bak"), big);
}

TEST_F(ConfigEditor, ACopyThatCannotBeWrittenIsReportedAndRevertRefuses) {
  writeText(dir + "/server.ini", "a=1\n");
  // A folder with something in it can't be replaced by a file, so the copy has nowhere to go.
  fs::create_directories(dir + "/server.ini.mavol-bak/full");
  auto saved = app.configFiles.SaveConfigFile(id, "server.ini", "a=2\n", false);
  // Losing the copy does not stop the save: it comes back as a warning without a line.
  ASSERT_TRUE(saved.error) << errorOf(saved.error);
  EXPECT_EQ(readText(dir + "/server.ini"), "a=2\n");
  ASSERT_EQ(saved.issues.size(), 1u);
  EXPECT_EQ(saved.issues[0].Line, 0);
  EXPECT_FALSE(saved.issues[0].Fatal);
  EXPECT_TRUE(saved.issues[0].Message.starts_with("previous version not kept: ")) << saved.issues[0].Message;
  EXPECT_EQ(revert("server.ini"), "no previous version saved");
  EXPECT_EQ(readText(dir + "/server.ini"), "a=2\n");
}

TEST_F(ConfigEditor, ThePageSeesIssuesOrTheErrorAlone) {
  const auto& ops = app.operations();
  writeText(dir + "/server.ini", "a=1\n");
  auto warned = ops.call("SaveConfigFile", Json::array({id, "server.ini", "a=1\na=2\n", false}));
  ASSERT_TRUE(warned) << errorOf(warned);
  EXPECT_EQ(*warned, Json::parse(R"([{"line":2,"message":"duplicate key \"a\" (also on line 1) — the game will use only one","fatal":false}])"));
  auto clean = ops.call("SaveConfigFile", Json::array({id, "server.ini", "a=1\n", false}));
  ASSERT_TRUE(clean);
  // No issues reach the page as null, not as an empty list.
  EXPECT_TRUE(clean->is_null());
  auto refused = ops.call("SaveConfigFile", Json::array({id, "server.ini", "[x\n", false}));
  EXPECT_EQ(errorOf(refused), "not saved: line 1: section header is missing ']'");
  auto checked = ops.call("ValidateConfigFile", Json::array({id, "server.ini", "[x\n"}));
  ASSERT_TRUE(checked);
  // Validation returns even a fatal issue as a result, where the save above gave an error alone.
  EXPECT_EQ(checked->size(), 1u);
  EXPECT_TRUE(ops.call("RevertConfigFile", Json::array({id, "server.ini"})));
  EXPECT_EQ(readText(dir + "/server.ini"), "a=1\na=2\n");  // the version before the last save

  // Wrong argument types and shapes, a path out of the folder, nobody signed in.
  for (const Json& args : {Json::array({id, "server.ini", "a=1\n", "yes"}), Json::array({"1", "server.ini", "x", false}),
                           Json::array({id, 5, "x", false}), Json::array({id, "server.ini"})})
    EXPECT_FALSE(ops.call("SaveConfigFile", args)) << args;
  EXPECT_FALSE(ops.call("ValidateConfigFile", Json::array({id, "server.ini", nullptr})));
  EXPECT_FALSE(ops.call("RevertConfigFile", Json::array({id})));
  EXPECT_EQ(errorOf(ops.call("ValidateConfigFile", Json::array({id, "../x.ini", "a=1"}))),
            "path escapes the server directory");
  EXPECT_EQ(errorOf(ops.call("SaveConfigFile", Json::array({id + 100, "x.ini", "a=1", false}))), "not found");
  // An empty path names the server's folder itself.
  EXPECT_EQ(save("", "a=1\n"), "that is a directory");
  // Comes last, as the operations refuse everything from here on.
  app.core.setUser(std::nullopt);
  for (const char* op : {"ValidateConfigFile", "SaveConfigFile", "RevertConfigFile"}) {
    // The arguments are valid for each operation, so only the missing sign-in can refuse them; the
    // forced save would otherwise change the file checked below.
    Json args = std::string(op) == "RevertConfigFile" ? Json::array({id, "server.ini"})
                : std::string(op) == "SaveConfigFile" ? Json::array({id, "server.ini", "a=1\n", true})
                                                      : Json::array({id, "server.ini", "a=1\n"});
    EXPECT_EQ(errorOf(ops.call(op, args)), "sign in to continue") << op;
  }
  EXPECT_EQ(readText(dir + "/server.ini"), "a=1\na=2\n");
}

}  // namespace
}  // namespace mavol::testing
