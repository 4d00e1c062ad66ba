// Launch command building: placeholders, splitting, stored fragments, executables, environment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process/fixture.hpp"
#include "process/launch.hpp"

namespace mavol::process::testing {
namespace {

using Args = std::vector<std::string>;

// Checks each stage of building a launch command: filling placeholders, splitting text into
// arguments, merging stored fragments, finding the executable and preparing the child's
// environment. The two helpers build rows in memory, which templateVars turns into the name and
// value map that both expandLaunchArgs (text to text) and expandTemplate (text to argument list)
// read. The stored fragment tests need a database and go through a fixture, while the executable
// and environment tests work on files in a temporary folder.
database::Server server(std::string name, int64_t port = 0, int64_t maxPlayers = 0) {
  database::Server s;
  s.Name = std::move(name);
  s.Port = port;
  s.MaxPlayers = maxPlayers;
  return s;
}

database::Game game(int64_t defaultPort, int64_t rconPort = 0) {
  database::Game g;
  g.DefaultPort = defaultPort;
  g.RCONPort = rconPort;
  return g;
}

TEST(LaunchTemplate, FillsPlaceholders) {
  // Zero counts as unset for the port and the player limit: the port comes from the game (27015),
  // the query port is one above it (27016) and the limit becomes 20.
  auto vars = templateVars(server("X"), game(27015));
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"-port {{port}} -q {{queryPort}}", "-port 27015 -q 27016"},
      {"{{rconPort}}", "27015"},
      {"{{ maxPlayers }}/{{maxPlayers}}", "20/20"},
      {"{{ip}}", "0.0.0.0"},
      {"a{{nope}}b", "ab"},
      {"x {{port", "x {{port"},
      {"{{port}} {{serverName}}", "27015 X"},
      {"no placeholders", "no placeholders"},
  };
  // An unknown placeholder expands to nothing, so "a{{nope}}b" gives "ab", while an opening
  // without its closing braces stays as literal text.
  for (const auto& c : cases) EXPECT_EQ(expandLaunchArgs(c.text, vars), c.want) << c.text;
  // Without an RCON port of the game's own the value equals the port, as the table above expects;
  // here the game sets one and it wins.
  EXPECT_EQ(templateVars(server("X"), game(27015, 27020))["rconPort"], "27020");
  // The server's port 7000 takes precedence over the game's 27015, and the query port follows it:
  // 7000 + 1 = 7001.
  EXPECT_EQ(templateVars(server("X", 7000, 8), game(27015))["queryPort"], "7001");
  // An inserted value is not scanned again.
  EXPECT_EQ(expandLaunchArgs("{{serverName}}", templateVars(server("{{port}}"), game(1))),
            "{{port}}");
}

TEST(LaunchTemplate, SplitsArguments) {
  struct Case {
    const char* text;
    Args want;
  } cases[] = {
      {"a  b\t\tc", {"a", "b", "c"}},
      {"  ", {}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"-name \"my server\"", {"-name", "my server"}},
      {"pre\"x y\"post", {"prex ypost"}},
      {"C:\\a\\b", {"C:\\a\\b"}},
      {"a \"open quote  rest", {"a", "open quote  rest"}},
      {"--world tour\n--verbose", {"--world", "tour", "--verbose"}},
      {"a\r\nb\n\n", {"a", "b"}},
      {"\"two\nlines\" x", {"two\nlines", "x"}},
  };
  // Runs of blanks, tabs and line ends separate arguments only outside quotes. Quotes are removed
  // and join what touches them, so pre"x y"post is one argument, and an empty pair still yields an
  // empty argument. A backslash is an ordinary character, and an unclosed quote runs to the end of
  // the text.
  for (const auto& c : cases) EXPECT_EQ(splitArgs(c.text), c.want) << c.text;
}

// Values are filled inside the argument their placeholder stands in: a name never creates,
// splits or merges arguments, quoted in the template or not.
TEST(LaunchTemplate, ValuesStayInsideTheirArgument) {
  // The name holds quotes, a double space and something that looks like an option. Filled in
  // before splitting, it would fall apart into My, best, server, -op and evil.
  auto vars = templateVars(server("My \"best\" server  -op evil"), game(27015));
  EXPECT_EQ(expandTemplate("-name \"{{serverName}}\" -port {{port}}", vars),
            (Args{"-name", "My \"best\" server  -op evil", "-port", "27015"}));
  EXPECT_EQ(expandTemplate("-name {{serverName}}", vars),
            (Args{"-name", "My \"best\" server  -op evil"}));
  EXPECT_EQ(expandTemplate("Map?SessionName={{serverName}}?Port={{port}} -log", vars),
            (Args{"Map?SessionName=My \"best\" server  -op evil?Port=27015", "-log"}));
  // Spaces inside the braces are part of the placeholder, not separators.
  EXPECT_EQ(expandTemplate("-max {{ maxPlayers }}", vars), (Args{"-max", "20"}));
  // An unquoted argument that comes out empty goes, as it did before; a quoted one stays.
  auto empty = templateVars(server(""), game(1));
  // The known but empty name and the unknown placeholder are both unquoted, so both arguments
  // vanish and only -a and -b remain.
  EXPECT_EQ(expandTemplate("-a {{serverName}} {{unknown}} -b", empty), (Args{"-a", "-b"}));
  EXPECT_EQ(expandTemplate("-a \"{{serverName}}\" -b", empty), (Args{"-a", "", "-b"}));
  EXPECT_EQ(expandTemplate("x {{port", empty), (Args{"x", "{{port"}));
}

// The map and its options are one word the game reads; each option in it appears once.
TEST(LaunchTemplate, UrlWordHoldsEachOptionOnce) {
  struct Case {
    const char* word;
    Args fragments;
    const char* want;
    Args left;
  } cases[] = {
      {"TheIsland?listen?SessionName=S?Port=7777?QueryPort=7778?RCONEnabled=True",
       {"Ragnarok?listen", "-exclusivejoin", "?QueryPort=27100", "+x", "?A=1"},
       "Ragnarok?listen?SessionName=S?Port=7777?QueryPort=27100?RCONEnabled=True?A=1",
       {"-exclusivejoin", "+x"}},
      {"KF-BioticsLab?Game=KFGameContent.KFGameInfo_Survival?MaxPlayers=6",
       {"?Game=KFGameContent.KFGameInfo_WeeklySurvival", "?Difficulty=2", "KF-Outpost", "-QueryPort=1"},
       "KF-Outpost?Game=KFGameContent.KFGameInfo_WeeklySurvival?MaxPlayers=6?Difficulty=2",
       {"-QueryPort=1"}},
      // Keys compare without case, as the game reads them; the later value wins.
      {"M?queryport=1", {"?QueryPort=2", "?QueryPort=3"}, "M?QueryPort=3", {}},
      {"KF-BioticsLab", {"?Difficulty=2"}, "KF-BioticsLab?Difficulty=2", {}},
      {"M??listen?", {"?", "?listen"}, "M?listen", {}},
  };
  // The loop variable is not const because joinUrlWord edits the fragment list in place: what it
  // merges into the word is taken out, and the rest stays in its order.
  for (auto& c : cases) {
    std::string word = c.word;
    // In the first case Ragnarok replaces the map TheIsland, the repeated listen is dropped,
    // QueryPort changes from 7778 to 27100 at its old position and the new A=1 goes to the end.
    // Fragments starting with - or + are not options of the word and stay in the list.
    joinUrlWord(word, c.fragments);
    EXPECT_EQ(word, c.want) << c.word;
    EXPECT_EQ(c.fragments, c.left) << c.word;
  }
}

TEST(LaunchTemplate, JvmFragmentsGoBeforeJar) {
  Args args = {"-Xmx2G", "-Xms1G", "-jar", "server.jar", "nogui"};
  // Java hands whatever follows the jar to the program, so -Xmx4096M and -Dfoo=1 must come before
  // -jar, while --world and its value go to the end. The template's own -Xmx2G is kept in front,
  // not replaced.
  appendSettingArgs(args, {"-Xmx4096M", "--world", "w", "-Dfoo=1"});
  EXPECT_EQ(args, (Args{"-Xmx2G", "-Xms1G", "-Xmx4096M", "-Dfoo=1", "-jar", "server.jar", "nogui",
                        "--world", "w"}));
  Args plain = {"-port", "1"};
  // Without -jar there is no JVM part to insert into, so even -Xfoo is appended in the given
  // order.
  appendSettingArgs(plain, {"-Xfoo", "-bar"});
  EXPECT_EQ(plain, (Args{"-port", "1", "-Xfoo", "-bar"}));
}

class StoredArgs : public ProcessTest {
 protected:
  // An ASSERT in a helper leaves only the helper, so a failed write is reported but the calling
  // test goes on.
  void store(const std::string& value) {
    ASSERT_TRUE(db->SetSetting(database::serverKey(7, "launchvars"), value));
  }
};

TEST_F(StoredArgs, ReadsOnlyAnObjectOfStrings) {
  // Nothing has been stored for this id yet, which must read as no arguments, not as an error.
  EXPECT_TRUE(storedSettingArgs(*db, nullptr, 7).empty());
  struct Case {
    const char* value;
    Args want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[\"-a\"]", {}},
      {"{\"gameSettings\": 5}", {}},
      {"{\"gameSettings\": \"-a\", \"other\": 1}", {}},
      {"{}", {}},
      {"{\"gameSettings\": \"-port {{port}} \\\"two words\\\"\"}", {"-port", "{{port}}", "two words"}},
  };
  for (const auto& c : cases) {
    store(c.value);
    // One value that is not a string rejects the whole object, so the valid "-a" beside "other": 1
    // is dropped too. In the last case the text is split but {{port}} is left unfilled.
    EXPECT_EQ(storedSettingArgs(*db, nullptr, 7), c.want) << c.value;
  }
}

TEST_F(StoredArgs, OpensSealedValues) {
  store("enc:v1:opaque");
  // With no function to open it, a sealed value gives no arguments; the raw text must not end up
  // on the command line.
  EXPECT_TRUE(storedSettingArgs(*db, nullptr, 7).empty());
  OpenSealedFunc open = [](const std::string& v) -> std::optional<std::string> {
    if (v == "enc:v1:opaque") return std::string("{\"gameSettings\":\"-x 1\"}");
    return std::nullopt;
  };
  EXPECT_EQ(storedSettingArgs(*db, open, 7), (Args{"-x", "1"}));
  store("enc:v1:broken");
  // This opener returns nullopt for any other value, and a value that cannot be opened counts as
  // nothing stored.
  EXPECT_TRUE(storedSettingArgs(*db, open, 7).empty());
}

TEST(LaunchExecutable, ResolvesAndMakesRunnable) {
  mavol::testing::TempDir tmp;
  std::string folder = tmp / "srv";
  std::filesystem::create_directories(folder + "/bin");
  auto touch = [](const std::string& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    // The mode is set explicitly because the umask affects what a newly created file gets.
    chmod(p.c_str(), mode);
  };
  touch(folder + "/game", 0644);
  touch(folder + "/bin/run", 0600);
  touch(folder + "/bin/run.bin.x86_64", 0644);
  touch(folder + "/bin/other", 0644);
  touch(tmp / "outside", 0644);
  std::filesystem::create_symlink(tmp / "outside", folder + "/link");
  std::filesystem::create_directories(folder + "/dironly");

  // A bare name is taken from the folder only if a regular file is there. Otherwise it stays bare,
  // as with java, and a directory of that name does not count. A name with a slash is joined to
  // the folder even when the file is missing.
  EXPECT_EQ(resolveExecutable("game", folder), folder + "/game");
  EXPECT_EQ(resolveExecutable("java", folder), "java");
  EXPECT_EQ(resolveExecutable("dironly", folder), "dironly");
  EXPECT_EQ(resolveExecutable("bin/run", folder), folder + "/bin/run");
  EXPECT_EQ(resolveExecutable("bin/missing", folder), folder + "/bin/missing");

  auto mode = [](const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    // Keeps the permission bits and drops the file type that st_mode also carries.
    return st.st_mode & 07777;
  };
  // The mode becomes 0755 as a whole, not 0600 plus an execute bit. The companion run.bin.x86_64
  // is changed along with it, the unrelated file beside it is not.
  ensureExecutable(folder + "/bin/run", folder);
  EXPECT_EQ(mode(folder + "/bin/run"), 0755u);
  EXPECT_EQ(mode(folder + "/bin/run.bin.x86_64"), 0755u);
  EXPECT_EQ(mode(folder + "/bin/other"), 0644u);
  // Nothing outside the folder is touched, through a symlink or a path that leaves it.
  ensureExecutable(folder + "/link", folder);
  ensureExecutable(tmp / "outside", folder);
  ensureExecutable(folder + "/../outside", folder);
  EXPECT_EQ(mode(tmp / "outside"), 0644u);
  // A file that already has the owner-execute bit keeps its mode.
  touch(folder + "/game", 0700);
  ensureExecutable(folder + "/game", folder);
  EXPECT_EQ(mode(folder + "/game"), 0700u);
}

TEST(LaunchEnvironment, ExtendsTheLibraryPathOnce) {
  mavol::testing::TempDir tmp;
  std::string folder = tmp / "srv";
  std::filesystem::create_directories(folder);
  Args app = {"HOME=/root", "LD_LIBRARY_PATH=/opt/lib", "PATH=/bin"};
  // The old entry is removed and a single one is added at the end, with the server's folder ahead
  // of the previous /opt/lib.
  EXPECT_EQ(childEnvironment(app, folder),
            (Args{"HOME=/root", "PATH=/bin", "LD_LIBRARY_PATH=" + folder + ":/opt/lib"}));
  std::filesystem::create_directories(folder + "/linux64");
  // An existing linux64 folder is searched first. The empty old value adds no trailing colon,
  // which the dynamic loader would read as the current directory.
  EXPECT_EQ(childEnvironment({"LD_LIBRARY_PATH="}, folder),
            (Args{"LD_LIBRARY_PATH=" + folder + "/linux64:" + folder}));
}

}  // namespace
}  // namespace mavol::process::testing
