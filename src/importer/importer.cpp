/*
 * Works out which game a server folder holds and reads the settings already in it. Detect scores
 * the given games by the files present; ReadConfig then fills one Found for a single game from its
 * own config files, a server.cfg and the launch scripts, in that order. The first two overwrite
 * what they find, while scripts fill only fields still unset, so the order decides which source
 * wins. A zero or an empty string means "not found" throughout. UnsafeFolder is a separate check
 * on the folder path and reads nothing from the disk.
 */
#include "importer/importer.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <re2/re2.h>

#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "gamesettings/configwriters.hpp"

namespace mavol::importer {

namespace {

constexpr size_t kMaxPropsLine = 64 * 1024;
constexpr size_t kMaxScriptBytes = 256 * 1024;
constexpr size_t kMaxNameBytes = 64;

// The path of rel inside the folder, or nullopt when it climbs, is absolute, or leads out
// through a symlink.
std::optional<std::string> inside(const std::string& folder, std::string_view rel) {
  // An absolute path would ignore the folder altogether. Only a part that is exactly ".." is
  // refused next, so a name such as "a..b" is still allowed.
  if (rel.empty() || paths::isAbsolute(rel)) return std::nullopt;
  for (const auto& part : split(rel, "/"))
    if (part == "..") return std::nullopt;
  auto p = paths::resolveInside(folder, rel);
  if (!p) return std::nullopt;
  return *p;
}

// False covers a refused path as well as a failed stat, and st is filled only when the result is
// true.
bool statInside(const std::string& folder, std::string_view rel, struct stat& st) {
  auto p = inside(folder, rel);
  return p && ::stat(p->c_str(), &st) == 0;
}

// Anything but a directory counts, so a true result doesn't promise that the file can be read;
// readBeneath makes its own check for a regular file.
bool isFile(const std::string& folder, std::string_view rel) {
  struct stat st;
  return statInside(folder, rel, st) && !S_ISDIR(st.st_mode);
}

// Unlike isFile this accepts directories, which Detect needs for a game's content folder.
bool exists(const std::string& folder, std::string_view rel) {
  struct stat st;
  return statInside(folder, rel, st);
}

// Config files are read whole, so one is read only when it is a regular file of sane size:
// player tracking reads the same files with the same cap.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Why a file the folder holds was passed over, for the scan's warnings.
void noteSkipped(files::ReadStatus status, const std::string& shown, Found& f) {
  // Other statuses, a missing file among them, add no warning here; callers that need the file
  // warn about it themselves. The 1 MiB in the text below repeats kMaxConfigBytes, so the two must
  // change together.
  if (status == files::ReadStatus::NotRegular)
    f.Warnings.push_back(shown + " isn't a regular file, so Mavol skipped it.");
  else if (status == files::ReadStatus::TooLarge)
    f.Warnings.push_back(shown + " is larger than 1 MiB, so Mavol skipped it.");
}

// The file is looked up from the opened folder's descriptor instead of a joined path string, and
// the caller picks the size cap: 1 MiB for config files, 256 KiB for scripts.
files::CappedRead readBeneath(const std::string& folder, std::string_view rel, size_t maxBytes) {
  auto root = files::openFolder(folder);
  if (!root) return {};
  return files::readRegularBeneath(root->get(), rel, maxBytes);
}

// A config file of the folder, or nullopt when it is absent or skipped (with a warning).
std::optional<std::string> readWhole(const std::string& folder, const std::string& rel, Found& f) {
  auto r = readBeneath(folder, rel, kMaxConfigBytes);
  if (r.status == files::ReadStatus::Ok) return std::move(r.text);
  noteSkipped(r.status, rel, f);
  return std::nullopt;
}

// "key=value" lines: see readProps.
std::map<std::string, std::string> parseProps(std::string_view text) {
  std::map<std::string, std::string> out;
  // Each pass cuts one line off the front of text, and a last line without a line feed is still
  // read.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxPropsLine) break;  // reading stops at a longer line, keeping what was read
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view t = trimAscii(line);
    // Section headers are skipped, not remembered, so equal keys in different INI sections fall
    // into one entry.
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are stored in lower case, so callers must look them up that way: "ServerName" in the
    // file is found as "servername".
    std::string key = toLowerAscii(trimAscii(t.substr(0, eq)));
    // Only the first "=" separates, so a=b=c gives the value b=c. The loops below strip every
    // quote at either end, turning "My Server" in quotes into the bare name.
    std::string_view v = trimAscii(t.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // A repeated key takes the value of its last line.
    out[key] = std::string(v);
  }
  return out;
}

// nullopt means the file wasn't read, while an empty map means it was read but held no pairs.
// Callers list a file in ConfigFiles only in the second case.
std::optional<std::map<std::string, std::string>> props(const std::string& folder,
                                                        const std::string& rel, Found& f) {
  auto text = readWhole(folder, rel, f);
  if (!text) return std::nullopt;
  return parseProps(*text);
}

// Blank or non-numeric text becomes 0, which the rest of the import treats as not found.
int64_t atoi(std::string_view s) { return parseInt(trimAscii(s)).value_or(0); }

// A missing key and an empty value look the same to the caller.
std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// Entries directly in the folder whose names end in one of the suffixes, in byte order.
std::vector<std::string> namesEndingIn(const std::string& folder,
                                       std::initializer_list<std::string_view> suffixes) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name must be longer than the suffix, so a file called just ".sh" is not taken. The break
    // keeps a name from being listed twice when two suffixes fit.
    for (auto s : suffixes)
      if (name.size() > s.size() && name.ends_with(s)) {
        out.emplace_back(name);
        break;
      }
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the result repeatable, which matters because the
  // first launch script to supply a field wins.
  std::sort(out.begin(), out.end());
  return out;
}

// An executable the catalogue names that a server folder would hold. Java is the runtime
// found on the PATH, not a server's file. Linux executables are often plain names
// ("bedrock_server", "RustDedicated"), so a Linux name needs no "/" or "." of its own.
bool namesServerFile(std::string_view exe) {
  return !exe.empty() && exe != "java" && exe != "java.exe";
}

const RE2& gameFolderPattern() {
  static const RE2 re(R"((?:^|\s)-game\s+(\S+))");
  return re;
}

// Arguments holding "-game garrysmod +map x" give "garrysmod". Without a -game argument the match
// fails and folder stays empty, which callers read as a game without such a folder.
std::string gameFolder(const database::Game& game) {
  std::string folder;
  RE2::PartialMatch(game.LaunchArgs, gameFolderPattern(), &folder);
  return folder;
}

// The value of key in Palworld's OptionSettings tuple, read as the game reads it: a pair named
// inside another's quoted string is part of that string.
std::string palworldValue(std::string_view text, std::string_view key) {
  constexpr std::string_view open = "OptionSettings=(";
  for (const auto& raw : split(text, "\n")) {
    std::string_view line = trimAscii(raw);
    // Only the first line that starts with the tuple counts; the function returns from it even
    // when the key isn't there.
    if (!line.starts_with(open)) continue;
    line.remove_prefix(open.size());
    // One parenthesis is removed and no more, so a last value that is itself in parentheses stays
    // whole: "A=(1,2))" becomes "A=(1,2)".
    if (line.ends_with(')')) line.remove_suffix(1);
    return gamesettings::tupleValue(line, key).value_or("");
  }
  return "";
}

enum class Field { Port, RconPort, RconPass, Name, Max };

// Each pattern has exactly one capture group, the value, because readLaunchScripts passes a single
// output string to the match.
struct ScriptPattern {
  Field field;
  RE2 re;
  ScriptPattern(Field f, const char* p) : field(f), re(p) {}
};

// Compiled once, in table order.
const std::array<ScriptPattern, 13>& scriptPatterns() {
  // Order is precedence within a field: the first pattern that matches fills it and later ones
  // find it set. Patterns containing a parenthesis followed by a quote use the "re" delimiter,
  // since that pair would otherwise end the raw string.
  static const std::array<ScriptPattern, 13> p = {{
      {Field::Port, R"((?i)(?:^|[\s?])-?port[= ](\d{2,5})\b)"},
      {Field::Port, R"((?i)[?\s-]Port=(\d{2,5})\b)"},
      {Field::Port, R"(\+server\.port\s+(\d{2,5}))"},
      {Field::RconPort, R"(\+rcon\.port\s+(\d{2,5}))"},
      {Field::RconPort, R"((?i)[?\s-]RCONPort=(\d{2,5}))"},
      {Field::RconPass, R"re(\+rcon\.password\s+"?([^"\s]+)"?)re"},
      {Field::Name, R"re((?i)\s-name\s+"([^"]+)")re"},
      {Field::Name, R"re(\+server\.hostname\s+"([^"]+)")re"},
      {Field::Name, R"((?i)SessionName=([^?"\s]+))"},
      {Field::Max, R"((?i)[\s+-]maxplayers\s+(\d{1,4}))"},
      {Field::Max, R"(\+server\.maxplayers\s+(\d{1,4}))"},
      {Field::Max, R"((?i)[?\s-]MaxPlayers=(\d{1,4}))"},
      {Field::Max, R"((?i)\s-players=(\d{1,4}))"},
  }};
  return p;
}

// Must run after the config files are read, because it writes only into fields that are still zero
// or empty. The same rule holds between scripts: if a.bat and b.bat both name a port, a.bat's is
// kept.
void readLaunchScripts(const std::string& folder, Found& f) {
  for (const auto& name : namesEndingIn(folder, {".bat", ".cmd", ".sh"})) {
    // One over the size limit is passed over quietly: scripts that large are no launch scripts.
    auto text = readBeneath(folder, name, kMaxScriptBytes);
    // Only this status is passed on, because noteSkipped's text for a large file names the 1 MiB
    // limit and scripts have a smaller one.
    if (text.status == files::ReadStatus::NotRegular)
      noteSkipped(text.status, "The launch script " + quote(name), f);
    if (text.status != files::ReadStatus::Ok) continue;
    re2::StringPiece in(text.text);
    bool filled = false;
    for (const auto& p : scriptPatterns()) {
      std::string v;
      if (!RE2::PartialMatch(in, p.re, &v)) continue;
      switch (p.field) {
        case Field::Port:
          if (f.Port == 0) f.Port = atoi(v), filled = true;
          break;
        case Field::RconPort:
          if (f.RCONPort == 0) f.RCONPort = atoi(v), filled = true;
          break;
        case Field::RconPass:
          // A password on the command line also switches RCON on, as no pattern looks for a
          // separate switch.
          if (f.RCONPassword.empty()) f.RCONPassword = v, f.RCONEnabled = true, filled = true;
          break;
        case Field::Name:
          if (f.Name.empty()) f.Name = v, filled = true;
          break;
        case Field::Max:
          if (f.MaxPlayers == 0) f.MaxPlayers = atoi(v), filled = true;
          break;
      }
    }
    // A script is listed as a source only when it supplied at least one field, so unrelated
    // scripts don't show up.
    if (filled) f.ConfigFiles.push_back(name);
  }
}

// Called for every game, but it goes on only for cs2, whose folder is fixed here, and for games
// whose launch arguments name one with -game. For example, "-game cstrike" leads to
// cstrike/cfg/server.cfg.
void sourceServerCfg(const std::string& folder, const database::Game& game, Found& f) {
  std::string dir = game.Slug == "cs2" ? "game/csgo" : gameFolder(game);
  if (dir.empty()) return;
  const std::string rel = dir + "/cfg/server.cfg";
  auto text = readWhole(folder, rel, f);
  if (!text) return;
  f.ConfigFiles.push_back(paths::clean(rel));
  // The key must be the first text on its line, so a line commented out with // doesn't match. The
  // optional quotes stay outside the capture, and sv_password is matched but not stored.
  static const RE2 line(R"re((?m)^\s*(hostname|rcon_password|sv_password|maxplayers)\s+"?([^"\r\n]*)"?)re");
  re2::StringPiece in(*text);
  std::string key, value;
  // Each match consumes the text up to its end, so the loop walks the file once and the last line
  // for a key wins.
  while (RE2::FindAndConsume(&in, line, &key, &value)) {
    if (key == "hostname") f.Name = value;
    else if (key == "maxplayers") f.MaxPlayers = atoi(value);
    else if (key == "rcon_password") f.RCONPassword = value, f.RCONEnabled = !value.empty();
  }
}

// Each branch knows one game's files. A slug without a branch leaves f unchanged, so only
// server.cfg and the launch scripts can fill it. Several branches return early when their main
// file is missing, which skips their later checks too.
void stageOne(const std::string& folder, const database::Game& game, Found& f) {
  const std::string& slug = game.Slug;
  // Lists the file only when it was read; a skipped one has already left its warning through
  // readWhole.
  auto readProps = [&](const std::string& rel) {
    auto m = props(folder, rel, f);
    if (m) f.ConfigFiles.push_back(rel);
    return m;
  };
  if (slug == "palworld") {
    const std::string rel = "Pal/Saved/Config/WindowsServer/PalWorldSettings.ini";
    auto text = readWhole(folder, rel, f);
    if (!text) return;
    f.ConfigFiles.push_back(rel);
    f.Name = palworldValue(*text, "ServerName");
    f.Port = atoi(palworldValue(*text, "PublicPort"));
    f.MaxPlayers = atoi(palworldValue(*text, "ServerPlayerMaxNum"));
    f.RCONEnabled = equalFoldAscii(palworldValue(*text, "RCONEnabled"), "True");
    f.RCONPort = atoi(palworldValue(*text, "RCONPort"));
    f.RCONPassword = palworldValue(*text, "AdminPassword");
  } else if (slug == "terraria") {
    if (auto m = readProps("serverconfig.txt")) {
      f.Port = atoi(get(*m, "port"));
      f.MaxPlayers = atoi(get(*m, "maxplayers"));
      f.Name = get(*m, "worldname");
    }
    // Added whether or not serverconfig.txt was found, since it concerns the world file and not
    // the settings.
    f.Warnings.push_back(
        "Mavol starts Terraria with world.wld in the server folder. If your world is elsewhere "
        "(usually Documents\\My Games\\Terraria\\Worlds), copy it in as world.wld first.");
  } else if (slug == "enshrouded") {
    const std::string rel = "enshrouded_server.json";
    auto text = readWhole(folder, rel, f);
    if (!text) return;
    f.ConfigFiles.push_back(rel);
    // The file is already in ConfigFiles at this point, so a broken one is shown both as found and
    // as invalid.
    auto j = parseJson(*text);
    if (!j) {
      f.Warnings.push_back("enshrouded_server.json isn't valid JSON.");
      return;
    }
    // Gives 0 for a missing member, for a root that isn't an object and for a number written as a
    // string or with a fraction, so the port choice below has a single "unset" value to test.
    auto num = [&](const char* k) -> int64_t {
      if (!j->is_object()) return 0;
      auto it = j->find(k);
      return it != j->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    if (j->is_object())
      if (auto it = j->find("name"); it != j->end() && it->is_string()) f.Name = it->get<std::string>();
    f.MaxPlayers = num("slotCount");
    const int64_t game = num("gamePort"), query = num("queryPort");
    // The query port is preferred. Without one it is taken as the port after the game port, so
    // gamePort 15636 alone gives 15637; with neither the port stays 0.
    f.Port = query != 0 ? query : (game > 0 ? game + 1 : 0);
  } else if (slug == "conan-exiles") {
    if (auto m = readProps("ConanSandbox/Saved/Config/WindowsServer/Engine.ini")) {
      f.Port = atoi(get(*m, "port"));
      f.Name = get(*m, "servername");
    }
  } else if (slug == "satisfactory") {
    f.Warnings.push_back(
        "Satisfactory keeps its saves in your user folder and doesn't report players to other "
        "apps. Mavol shows its player count as unavailable.");
  } else if (slug == "7-days-to-die") {
    auto text = readWhole(folder, "serverconfig.xml", f);
    if (!text) {
      f.Warnings.push_back("serverconfig.xml is missing. 7 Days to Die needs it to start.");
      return;
    }
    f.ConfigFiles.push_back("serverconfig.xml");
    // The name attribute must come directly before value, with only white space between. An empty
    // value still matches, so an empty TelnetPassword is read as no password.
    static const RE2 prop(R"re(<property\s+name="([^"]+)"\s+value="([^"]*)")re");
    re2::StringPiece in(*text);
    std::string name, value;
    while (RE2::FindAndConsume(&in, prop, &name, &value)) {
      if (name == "ServerName") f.Name = value;
      else if (name == "ServerPort") f.Port = atoi(value);
      else if (name == "TelnetPort") f.RCONPort = atoi(value);
      else if (name == "TelnetEnabled") f.RCONEnabled = equalFoldAscii(value, "true");
      else if (name == "TelnetPassword") f.RCONPassword = value;
      else if (name == "ServerMaxPlayerCount") f.MaxPlayers = atoi(value);
    }
  } else if (slug == "minecraft-java" || slug == "minecraft-bedrock") {
    auto m = readProps("server.properties");
    // Returning here also skips the EULA and server.jar checks, so a Java folder without this file
    // gets only the one warning.
    if (!m) {
      f.Warnings.push_back("server.properties is missing, so Mavol used the default port.");
      return;
    }
    f.Port = atoi(get(*m, "server-port"));
    f.MaxPlayers = atoi(get(*m, "max-players"));
    f.Name = get(*m, slug == "minecraft-bedrock" ? "server-name" : "motd");
    // Bedrock stops here: RCON, the EULA file and server.jar concern the Java server alone.
    if (slug != "minecraft-java") return;
    f.RCONEnabled = get(*m, "enable-rcon") == "true";
    f.RCONPort = atoi(get(*m, "rcon.port"));
    f.RCONPassword = get(*m, "rcon.password");
    if (!f.RCONEnabled)
      f.Warnings.push_back(
          "RCON is turned off in server.properties. Mavol still sees players through the server "
          "list ping, but console commands go through the window only.");
    auto eula = readProps("eula.txt");
    // A missing file and any value other than lower-case "true" give the same warning.
    if (!eula || get(*eula, "eula") != "true")
      f.Warnings.push_back(
          "eula.txt doesn't say eula=true. Minecraft won't start until you accept its EULA in "
          "that file.");
    if (!isFile(folder, "server.jar"))
      f.Warnings.push_back(
          "Mavol starts the server with server.jar, and this folder doesn't have one. Rename your "
          "server jar (for example paper.jar) to server.jar.");
  } else if (slug == "project-zomboid") {
    f.Warnings.push_back(
        "Project Zomboid keeps its settings and world in your user folder (Zomboid\\Server), not "
        "in the server folder. Mavol uses its own settings for this server, so check the name, "
        "port and admin password in Settings after importing.");
  } else if (slug == "ark-survival-evolved") {
    if (auto m = readProps("ShooterGame/Saved/Config/WindowsServer/GameUserSettings.ini")) {
      f.Name = get(*m, "sessionname");
      f.RCONEnabled = equalFoldAscii(get(*m, "rconenabled"), "true");
      f.RCONPort = atoi(get(*m, "rconport"));
      f.RCONPassword = get(*m, "serveradminpassword");
      f.MaxPlayers = atoi(get(*m, "maxplayers"));
    }
  } else if (slug == "dont-starve-together") {
    f.Warnings.push_back(
        "Don't Starve Together keeps its cluster in Documents\\Klei. Mavol creates its own "
        "cluster named after the server, so copy your cluster files in if you want to keep the "
        "world.");
  }
}

// Server names refuse double quotes and control characters, so the name found can be imported.
std::string tidyName(std::string_view raw) {
  std::string name;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '"' && u >= 0x20 && u != 0x7f) name += c;
  }
  // Trimming comes first so that leading blanks don't use up the 64 bytes, and again after the
  // cut, which can land just behind a blank: 63 letters, a space and more text end as the 63
  // letters.
  std::string_view t = trimAscii(name);
  return std::string(trimAscii(utf8::cutBytes(t, kMaxNameBytes)));
}

}  // namespace

Json toJson(const Candidate& c) {
  return Json{{"gameId", c.GameID}, {"name", c.Name}, {"slug", c.Slug}, {"score", c.Score},
              {"why", c.Why.empty() ? Json(nullptr) : Json(c.Why)}};
}

// The RCON password itself is not sent, only whether one was found. That flag is set by
// ReadConfig, so it must have run for the flag to agree with RCONPassword.
Json toJson(const Found& f) {
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); };
  return Json{{"name", f.Name},
              {"port", f.Port},
              {"maxPlayers", f.MaxPlayers},
              {"rconEnabled", f.RCONEnabled},
              {"rconPort", f.RCONPort},
              {"hasRconPassword", f.HasRCONPass},
              {"configFiles", list(f.ConfigFiles)},
              {"warnings", list(f.Warnings)}};
}

// Uses the same parser and size cap as the import but gives no reason on failure: a missing,
// oversized or irregular file all return nullopt.
std::optional<std::map<std::string, std::string>> readProps(const std::string& path) {
  auto r = files::readRegular(path, kMaxConfigBytes);
  if (r.status != files::ReadStatus::Ok) return std::nullopt;
  return parseProps(r.text);
}

std::vector<Candidate> Detect(const std::string& folder, const std::vector<database::Game>& games) {
  bool anyJar = false;
  // The folder is scanned for jars once, before the loop over games. The exists test drops names
  // whose target is gone or leads out of the folder.
  for (const auto& name : namesEndingIn(folder, {".jar"}))
    anyJar = anyJar || exists(folder, name);
  std::vector<Candidate> out;
  for (const auto& g : games) {
    Candidate c{g.ID, g.Name, g.Slug, 0, {}};
    const std::string win = replaceAll(g.ExecutableWin, "\\", "/");
    // A Windows name without "/" or "." is passed over here, as a plain word could match some
    // unrelated file; the Linux name is then tried.
    if (namesServerFile(win) && win.find_first_of("/.") != std::string::npos && isFile(folder, win)) {
      c.Score += 10;
      c.Why.push_back("found " + g.ExecutableWin);
    } else if (namesServerFile(g.ExecutableLinux) && isFile(folder, g.ExecutableLinux)) {
      c.Score += 8;
      c.Why.push_back("found " + g.ExecutableLinux);
    }
    // The content folder is looked at only after an executable matched, since several games can
    // share one executable name. Present, it lifts 10 to 16; absent, it drops 10 to -2, and the
    // game is then listed only if later evidence, such as the manifest's 6, brings it above zero.
    if (c.Score > 0) {
      if (std::string dir = gameFolder(g); !dir.empty()) {
        if (exists(folder, dir)) {
          c.Score += 6;
          c.Why.push_back("found the " + dir + " folder");
        } else {
          c.Score -= 12;
        }
      }
    }
    if (!g.SteamAppID.empty() && isFile(folder, "steamapps/appmanifest_" + g.SteamAppID + ".acf")) {
      c.Score += 6;
      c.Why.push_back("Steam app " + g.SteamAppID + " manifest");
    }
    // server.properties is used by both Minecraft editions, so a jar must be present and both
    // Bedrock executables absent before it counts for Java.
    if (g.Slug == "minecraft-java" && isFile(folder, "server.properties") && anyJar &&
        !isFile(folder, "bedrock_server.exe") && !isFile(folder, "bedrock_server")) {
      c.Score += 12;
      c.Why.push_back("server.properties and a server .jar");
    }
    if (g.Slug == "project-zomboid" &&
        (isFile(folder, "java/projectzomboid.jar") || isFile(folder, "projectzomboid.jar") ||
         isFile(folder, "StartServer64.bat"))) {
      c.Score += 12;
      c.Why.push_back("Project Zomboid server files");
    }
    if (c.Score > 0) out.push_back(std::move(c));
  }
  // The stable sort keeps games with equal scores in the order they were passed in.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Score > b.Score; });
  return out;
}

Found ReadConfig(const std::string& folder, const database::Game& game) {
  Found f;
  stageOne(folder, game, f);
  sourceServerCfg(folder, game, f);
  readLaunchScripts(folder, f);

  // Taken after all three sources, because any of them can supply the password.
  f.HasRCONPass = !f.RCONPassword.empty();
  if (game.SupportsRCON && !f.HasRCONPass && game.Slug != "project-zomboid" &&
      game.Slug != "minecraft-java")
    f.Warnings.push_back(
        "No RCON password found. Add one in the server's Settings if you want Mavol to send "
        "commands and read players over RCON.");
  // Checked last so that it covers every source: the script patterns accept five digits, so 70000
  // can get this far and becomes 0 here.
  if (f.Port < 1 || f.Port > 65535) f.Port = 0;
  if (f.MaxPlayers < 0 || f.MaxPlayers > 10000) f.MaxPlayers = 0;
  // Left until now so that a name from a launch script is tidied as well.
  f.Name = tidyName(f.Name);
  return f;
}

// Returns the reason for refusing the folder, or an empty string when none of the rules applies.
std::string UnsafeFolder(std::string_view folder) {
  const std::string p = paths::clean(folder);
  if (folder.empty() || !paths::isAbsolute(p)) return "choose a full folder path";
  if (p == "/") return "a whole drive can't be a server folder; choose the folder the server is in";
  for (const char* var : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData",
                          "USERPROFILE", "HOME"}) {
    const char* v = std::getenv(var);
    // An unset or empty variable names no folder to compare with, so it is skipped.
    if (!v || !*v) continue;
    // Only the folder itself is refused: with HOME at /home/u, choosing /home/u fails but
    // /home/u/rust passes. Case is ignored, since Windows paths don't depend on it.
    if (equalFoldAscii(p, paths::clean(v)))
      return "that is a system or user folder; choose the folder the server is in";
  }
  // Catches a Windows folder on any drive, even when SystemRoot is unset or points elsewhere.
  const std::string lower = toLowerAscii(p);
  if (lower.ends_with("\\windows") || lower.ends_with("\\windows\\system32"))
    return "that is a system folder";
  static constexpr std::string_view kSystem[] = {"bin",  "boot",  "dev",   "etc",  "lib",
                                                 "lib32", "lib64", "proc", "root", "run",
                                                 "sbin", "sys",   "usr",   "var"};
  // Only exact matches are refused, so /var is turned down but /var/games/rust is not.
  for (auto dir : kSystem)
    if (p == "/" + std::string(dir)) return "that is a system folder";
  // Everything beneath these three is refused as well, because they hold kernel and device entries
  // instead of stored files.
  for (const char* root : {"/proc", "/sys", "/dev"})
    if (paths::isStrictlyInside(root, p)) return "that is a system folder";
  return "";
}

}  // namespace mavol::importer
