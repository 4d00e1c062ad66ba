// The config-file writers, byte for byte, and how their files are read and written on disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "gamesettings/configwriters.hpp"
#include "support/temp_dir.hpp"

namespace mavol::gamesettings {
namespace {

using testing::TempDir;

struct Case {
  const char* name;
  const char* format;
  const char* path;
  const char* type;
  std::optional<std::string> before;  // nullopt: no file
  std::string value;
  std::string after;  // expected bytes, or the error when `fails`
  bool fails = false;
};

const Case kCases[] = {
    // properties
    {"new key after a final LF", "properties", "b", "text", "a=1\n", "2", "a=1\n\nb=2"},
    {"CR LF read as LF", "properties", "a", "text", "a=1\r\nb=2\r\n", "9", "a=9\nb=2\n"},
    {"blanks around = and comments", "properties", "key", "text", "#key=x\n key = old\n", "new", "#key=x\nkey=new\n"},
    {"colon never separates", "properties", "key", "text", "key: old", "new", "key: old\nkey=new"},
    {"missing file holds the entry", "properties", "eula", "bool", std::nullopt, "true", "eula=true"},
    // cfg
    {"cfg line replaced whole", "cfg", "sv_password", "password", "  sv_password   \"old\" // note\n", "new",
     "sv_password \"new\"\n"},
    {"cfg comments and longer names", "cfg", "sv_password", "password",
     "// sv_password \"c\"\nsv_password_extra \"x\"", "p", "// sv_password \"c\"\nsv_password_extra \"x\"\nsv_password \"p\""},
    // ini
    {"ini header in any case, key exact", "ini", "ServerSettings/MaxPlayers", "number", "[SERVERSETTINGS]\nmaxplayers=1\n",
     "5", "[SERVERSETTINGS]\nmaxplayers=1\n\nMaxPlayers=5"},
    {"ini missing section after one empty line", "ini", "B/y", "text", "[A]\nx=1", "2", "[A]\nx=1\n\n[B]\ny=2"},
    {"ini missing key above the next header", "ini", "A/y", "text", "[A]\nx=1\n[B]\ny=1", "2", "[A]\nx=1\ny=2\n[B]\ny=1"},
    {"ini section with slashes and dots", "ini", "/Script/Engine.GameSession/MaxPlayers", "number",
     "[/Script/Engine.GameSession]\n;MaxPlayers=1\nMaxPlayers = 10\n", "20",
     "[/Script/Engine.GameSession]\n;MaxPlayers=1\nMaxPlayers=20\n"},
    // uetuple
    {"tuple text with quotes and blanks", "uetuple", "/Script/Pal.PalGameWorldSettings/OptionSettings/ServerName", "text",
     "[/Script/Pal.PalGameWorldSettings]\n  OptionSettings=(Difficulty=None, ServerName=\"Old\", L=(a,b), D=\"x, y\")\n",
     "My \"Q\" World",
     "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None,ServerName=\"My Q World\",L=(a,b),D=\"x, y\")\n"},
    {"tuple text backslashes doubled, quotes dropped", "uetuple", "S/OptionSettings/ServerDescription", "password",
     "[S]\nOptionSettings=(ServerDescription=\"\",B=1)", "C:\\a\"\\", "[S]\nOptionSettings=(ServerDescription=\"C:\\\\a\\\\\",B=1)"},
    {"tuple bool appended", "uetuple", "S/OptionSettings/bIsPvP", "bool", "[S]\nOptionSettings=(A=1)", " yes ",
     "[S]\nOptionSettings=(A=1,bIsPvP=True)"},
    {"tuple file created", "uetuple", "/Script/Pal.PalGameWorldSettings/OptionSettings/ExpRate", "number", std::nullopt,
     "2.5", "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ExpRate=2.5)"},
    {"tuple path too short", "uetuple", "OptionSettings/ExpRate", "number", "", "1",
     "uetuple path \"OptionSettings/ExpRate\" needs Section/TupleKey/InnerKey", true},
    // xml
    {"xml every match, commented copies too, value literal", "xml", "ServerName", "text",
     "<ServerSettings>\n\t<property name=\"ServerName\" value=\"old\"/>\n\t<!-- <property name=\"ServerName\"  value=\"c\"/> -->\n</ServerSettings>\n",
     "<&\"'$1\\1",
     "<ServerSettings>\n\t<property name=\"ServerName\" value=\"&lt;&amp;&quot;'$1\\1\"/>\n\t<!-- <property name=\"ServerName\"  value=\"&lt;&amp;&quot;'$1\\1\"/> -->\n</ServerSettings>\n"},
    {"xml new property before the last closing tag", "xml", "Region", "select",
     "<ServerSettings>\n\t<property value=\"x\" name=\"Region\"/>\n</ServerSettings>", "Europe",
     "<ServerSettings>\n\t<property value=\"x\" name=\"Region\"/>\n\t<property name=\"Region\" value=\"Europe\"/>\n</ServerSettings>"},
    {"xml file missing", "xml", "Region", "select", std::nullopt, "Europe",
     "serverconfig.xml not found \u2014 install the server files first", true},
    // json
    {"json number setting with a fraction", "json", "gameSettings.playerHealthFactor", "number", std::nullopt, "1.5",
     "{\n  \"gameSettings\": {\n    \"playerHealthFactor\": 1.5\n  }\n}"},
    {"json fraction of a text setting stays text", "json", "a", "text", "{}", "1.5", "{\n  \"a\": \"1.5\"\n}"},
    {"json integer, boolean, kept numbers, sorted, escaped", "json", "b", "bool",
     "{\"z\":1.0,\"id\":76561198000000123,\"big\":9007199254740993,\"s\":\"<&>\",\"e\":{},\"l\":[]}", " TRUE ",
     "{\n  \"b\": true,\n  \"big\": 9007199254740993,\n  \"e\": {},\n  \"id\": 76561198000000123,\n  \"l\": [],\n  \"s\": \"\\u003c\\u0026\\u003e\",\n  \"z\": 1\n}"},
    {"json whole number", "json", "n", "number", "{}", " 2 ", "{\n  \"n\": 2\n}"},
    // The row's type, never the look of the value, decides the JSON type.
    {"json text of digits stays text", "json", "a", "text", "{}", "123", "{\n  \"a\": \"123\"\n}"},
    {"json text true stays text", "json", "a", "text", "{}", "true", "{\n  \"a\": \"true\"\n}"},
    {"json text null stays text", "json", "a", "text", "{}", "null", "{\n  \"a\": \"null\"\n}"},
    {"json password of digits stays text", "json", "userGroups.0.password", "password",
     "{\"userGroups\":[{}]}", "0042", "{\n  \"userGroups\": [\n    {\n      \"password\": \"0042\"\n    }\n  ]\n}"},
    {"json select stays text", "json", "m", "select", "{}", "1", "{\n  \"m\": \"1\"\n}"},
    {"json bool from any truthy text", "json", "b", "bool", "{\"b\":true}", "off", "{\n  \"b\": false\n}"},
    {"json blank number leaves the member to the game", "json", "n", "number", "{\"m\":1,\"n\":5}", " ",
     "{\n  \"m\": 1\n}"},
    {"json number that is none", "json", "n", "number", "{}", "12abc", "\"12abc\" is not a number", true},
    {"json number too large for a double", "json", "n", "number", "{}", std::string(400, '9'),
     "\"" + std::string(400, '9') + "\" is not a number", true},
    {"json list entry by position", "json", "userGroups.1.password", "password",
     "{\"userGroups\":[{\"name\":\"Admin\"},{\"name\":\"Friend\"}]}", "pw",
     "{\n  \"userGroups\": [\n    {\n      \"name\": \"Admin\"\n    },\n    {\n      \"name\": \"Friend\",\n      \"password\": \"pw\"\n    }\n  ]\n}"},
    {"json missing list entry", "json", "userGroups.2.password", "password", "{\"userGroups\":[]}", "pw",
     "JSON path \"userGroups.2.password\" names no entry of its list", true},
    {"json member neither object nor list", "json", "a.b", "text", "{\"a\":3}", "x",
     "JSON path \"a.b\" meets a member that is neither an object nor a list", true},
    {"json file not an object", "json", "a", "text", "[1]", "x", "the file is not a JSON object; it was left as it was",
     true},
    {"unknown format", "yaml", "a", "text", "", "x", "config format \"yaml\" not supported", true},
};

TEST(ConfigWriters, EachFormatByteForByte) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = std::string(c.format) == "xml" ? "serverconfig.xml" : "sub/dir/file";
    if (c.before) {
      ASSERT_TRUE(files::makeDirs(dir / "sub/dir"));
      ASSERT_TRUE(files::writeAtomic(dir / file, *c.before));
    }
    files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ConfigFiles batch(root.get());
    auto st = batch.writeConfigValue(file, c.format, c.path, c.value, c.type);
    if (st) st = batch.flush();
    auto now = files::readFile(dir / file);
    if (c.fails) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.after);
      if (c.before) EXPECT_EQ(now.value_or(""), *c.before);  // untouched
      else EXPECT_FALSE(now);
    } else {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(now.value_or("<missing>"), c.after);
    }
  }
}

// As the games read these files, a line break or NUL starts another entry and a trailing
// backslash carries the next line into this value. A tuple value never ends its line.
TEST(ConfigWriters, LineFilesRefuseValuesThatReachAnotherLine) {
  const std::pair<const char*, const char*> formats[] = {
      {"properties", "k"}, {"cfg", "k"}, {"ini", "S/k"}, {"uetuple", "S/T/k"}};
  const std::string breaks = "the value must not contain line breaks or control characters";
  const std::string backslash = "the value must not end with a backslash";
  const std::pair<std::string, std::string> refused[] = {
      {"a\nb=1", breaks}, {"a\r", breaks}, {std::string("a\0b", 3), breaks},
      {"a\\", backslash}, {"a\\\\", backslash}, {"a\\ \t", backslash}};
  for (const auto& [format, path] : formats) {
    for (const auto& [value, error] : refused) {
      if (std::string(format) == "uetuple" && error == backslash) continue;
      SCOPED_TRACE(std::string(format) + " " + quote(value));
      TempDir dir;
      files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
      ConfigFiles batch(root.get());
      auto st = batch.writeConfigValue("f", format, path, value, "text");
      EXPECT_EQ(st ? "" : st.error().message, error);
      ASSERT_TRUE(batch.flush());
      EXPECT_FALSE(files::exists(dir / "f"));
    }
    if (std::string(format) == "uetuple") continue;  // its strings are escaped: see the tuple tests
    SCOPED_TRACE(format);
    TempDir dir;
    files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ConfigFiles batch(root.get());
    ASSERT_TRUE(batch.writeConfigValue("f", format, path, "\\\\srv\\a\\\\b", "text"));
    ASSERT_TRUE(batch.flush());
    EXPECT_NE(files::readFile(dir / "f").value_or("").find("\\\\srv\\a\\\\b"), std::string::npos);
  }
  ConfigFiles cfg(-1);
  EXPECT_EQ(cfg.writeConfigValue("f", "cfg", "k", "a\"; rcon_password \"x").error().message,
            "the value must not contain double quotes");
}

TEST(ConfigWriters, LaterEditsSeeEarlierOnesAndEachFileIsWrittenOnce) {
  TempDir dir;
  files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ConfigFiles batch(root.get());
  ASSERT_TRUE(batch.writeConfigValue("server.properties", "properties", "a", "1"));
  ASSERT_TRUE(batch.writeConfigValue("server.properties", "properties", "b", "2"));
  ASSERT_TRUE(batch.writeConfigValue("server.properties", "properties", "a", "3"));
  EXPECT_FALSE(files::exists(dir / "server.properties"));  // nothing on disk before the flush
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(files::readFile(dir / "server.properties").value(), "a=3\nb=2");
}

TEST(ConfigWriters, KeepTheModeAndCreateFoldersAndNewFilesWithStandardModes) {
  TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir / "server.cfg", "x \"1\"", 0600));
  files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ConfigFiles batch(root.get());
  ASSERT_TRUE(batch.writeConfigValue("server.cfg", "cfg", "x", "2"));
  ASSERT_TRUE(batch.writeConfigValue("a/b/new.ini", "ini", "S/k", "v"));
  ASSERT_TRUE(batch.flush());
  struct stat st;
  ASSERT_EQ(::stat((dir / "server.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "a/b/new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST(ConfigWriters, RefuseASymlinkOnThePathAndClimbingNames) {
  TempDir dir, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "cfg").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "file.ini").c_str()), 0);
  files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  for (const char* rel : {"cfg/server.cfg", "file.ini", "../x.cfg", "a/../../x.cfg"}) {
    SCOPED_TRACE(rel);
    ConfigFiles batch(root.get());
    auto st = batch.writeConfigValue(rel, "cfg", "x", "1");
    if (st) st = batch.flush();
    EXPECT_FALSE(st);
  }
  EXPECT_FALSE(files::exists(outside / "server.cfg"));
  EXPECT_FALSE(files::exists(outside / "target"));
}

TEST(ConfigWriters, TuplePairsSplitOnQuotesAndParentheses) {
  EXPECT_EQ(splitTuplePairs(" A=1 , B=(x,y), C=\"a, (b\" ,, "),
            (std::vector<std::string>{"A=1", "B=(x,y)", "C=\"a, (b\""}));
  // An escaped quote does not end the string, an escaped backslash does not escape the quote.
  EXPECT_EQ(splitTuplePairs(R"(A="x\",B=\"y",C="z\\",D=1)"),
            (std::vector<std::string>{R"(A="x\",B=\"y")", R"(C="z\\")", "D=1"}));
}

// A tuple the game or a hand edit wrote, with escaped quotes and a key named inside another key's
// string: a save changes the real key only, or adds it, and leaves every other byte as it was.
TEST(ConfigWriters, AKeyInsideAQuotedValueIsPartOfThatValue) {
  const std::string section = "[/Script/Pal.PalGameWorldSettings]\n";
  const std::string decoy = R"(ServerDescription="say \",AdminPassword=\"decoy",ServerName="A \"B\", C")";
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"the real key after the decoy",
       "OptionSettings=(" + decoy + R"(,AdminPassword="real",PublicPort=8211))",
       "OptionSettings=(" + decoy + R"(,AdminPassword="new",PublicPort=8211))"},
      {"the real key before the decoy",
       R"(OptionSettings=(AdminPassword="real",)" + decoy + ")",
       R"(OptionSettings=(AdminPassword="new",)" + decoy + ")"},
      {"only the decoy", "OptionSettings=(" + decoy + ")",
       "OptionSettings=(" + decoy + R"(,AdminPassword="new"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = splitLines(section + c.before + "\n");
    ASSERT_TRUE(upsertUETuple(lines, "/Script/Pal.PalGameWorldSettings/OptionSettings/AdminPassword", "new", "password"));
    EXPECT_EQ(joinLines(lines), section + c.after + "\n");
    // Between "OptionSettings=(" and the final ")".
    auto body = std::string_view(c.after).substr(16, c.after.size() - 16 - 1);
    EXPECT_EQ(tupleValue(body, "AdminPassword"), "new");
    EXPECT_EQ(tupleValue(body, "ServerDescription"), R"(say ",AdminPassword="decoy)");
    EXPECT_EQ(tupleValue(body, "ServerName"), R"(A "B", C)");
    EXPECT_EQ(tupleValue(body, "PublicPort"), c.after.find("PublicPort") == std::string::npos
                                                  ? std::nullopt
                                                  : std::optional<std::string>("8211"));
  }
}

using Tuple = std::map<std::string, std::string>;

// Reads "Key=(pairs)" as the game does: a quoted string runs to the first quote no backslash
// escapes, and a backslash stands for the character after it. nullopt for a line the game would
// misread: a string that never ends, text after one, a repeated key, or anything after the ")".
std::optional<Tuple> readTupleLine(std::string_view line, std::string_view key) {
  std::string open = std::string(key) + "=(";
  if (!line.starts_with(open)) return std::nullopt;
  Tuple out;
  size_t i = open.size();
  for (;;) {
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(i, eq - i)), value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        if (i < line.size() && line[i] == '\\') ++i;
        else if (i < line.size() && line[i] == '"') break;
        if (i >= line.size()) return std::nullopt;
        value += line[i];
      }
      ++i;
    } else {
      for (int depth = 0; i < line.size() && (depth > 0 || (line[i] != ',' && line[i] != ')')); ++i) {
        depth += line[i] == '(' ? 1 : line[i] == ')' ? -1 : 0;
        value += line[i];
      }
    }
    if (!out.emplace(name, value).second || i >= line.size()) return std::nullopt;
    if (line[i++] == ')') return i == line.size() ? std::optional<Tuple>(out) : std::nullopt;
    if (line[i - 1] != ',') return std::nullopt;
  }
}

// Backslashes and quotes at the end of a value, or around a comma, neither end the string early
// nor carry it into the next pair: every other key keeps its value, and the value reads back as
// typed, less its quotes.
TEST(ConfigWriters, TupleStringsReadBackWhateverBackslashesAndQuotesTheyHold) {
  const std::string before =
      "[/Script/Pal.PalGameWorldSettings]\n"
      "OptionSettings=(Difficulty=None,ServerDescription=\"old\",ServerPlayerMaxNum=32,"
      "ServerPassword=\"pw\",CrossplayPlatforms=(Steam,Xbox),PublicPort=8211)\n";
  const Tuple others = {{"Difficulty", "None"},      {"ServerPlayerMaxNum", "32"},
                        {"ServerPassword", "pw"},    {"CrossplayPlatforms", "(Steam,Xbox)"},
                        {"PublicPort", "8211"}};
  const std::pair<std::string, std::string> values[] = {
      {"My server\\\"", "My server\\"},
      {"a\\", "a\\"},
      {"a\\\\", "a\\\\"},
      {"\\", "\\"},
      {"\\\"", "\\"},
      {"\"\\", "\\"},
      {"a\\ \t", "a\\ \t"},
      {"\"", ""},
      {"C:\\srv\\\"\"\\\\", "C:\\srv\\\\\\"},
      {"x\\\",ServerPlayerMaxNum=1,PublicPort=\"", "x\\,ServerPlayerMaxNum=1,PublicPort="},
      {"a\\\"b\\\"c", "a\\b\\c"},
  };
  for (const char* type : {"text", "password"}) {
    for (const auto& [value, reads] : values) {
      SCOPED_TRACE(std::string(type) + " " + quote(value));
      auto lines = splitLines(before);
      ASSERT_TRUE(upsertUETuple(lines, "/Script/Pal.PalGameWorldSettings/OptionSettings/ServerDescription", value, type));
      // A later edit of another key reads the escaped string back as one pair.
      ASSERT_TRUE(upsertUETuple(lines, "/Script/Pal.PalGameWorldSettings/OptionSettings/PublicPort", "8212", "number"));
      Tuple want = others;
      want["ServerDescription"] = reads;
      want["PublicPort"] = "8212";
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(readTupleLine(lines[1], "OptionSettings"), want) << lines[1];
    }
  }
}

// A line written before backslashes were escaped, whose string ends in a lone backslash, is mended
// by the next write of that value.
TEST(ConfigWriters, ATupleStringLeftEndingInABackslashIsMendedByItsNextWrite) {
  std::vector<std::string> lines = {"[S]", "OptionSettings=(ServerDescription=\"My server\\\",ServerPlayerMaxNum=32)"};
  ASSERT_FALSE(readTupleLine(lines[1], "OptionSettings"));
  ASSERT_TRUE(upsertUETuple(lines, "S/OptionSettings/ServerDescription", "My server\\", "text"));
  EXPECT_EQ(readTupleLine(lines[1], "OptionSettings"),
            (Tuple{{"ServerDescription", "My server\\"}, {"ServerPlayerMaxNum", "32"}}));
}

}  // namespace
}  // namespace mavol::gamesettings
