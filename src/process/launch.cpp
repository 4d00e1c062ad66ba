/*
 * Turns a server record and its game record into an executable path and an argument list.
 * buildLaunch drives the work: it derives the placeholder values, splits and expands the game's
 * template, merges in the stored setting fragments and the server's own arguments, and wraps the
 * result for Zomboid when asked. The order of these merges decides which value stands later on the
 * command line. The remaining functions prepare the file permissions and the environment that the
 * child needs, and keep no state between calls.
 */
#include "process/launch.hpp"

#include <dirent.h>

#include <algorithm>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "process/bootstrap.hpp"
#include "process/players.hpp"

namespace mavol::process {

// A zero port falls back to the game's default and a player limit of zero or less becomes 20. The
// query port is derived, not stored: port 27015 gives queryPort 27016.
TemplateVars templateVars(const database::Server& server, const database::Game& game) {
  int64_t port = server.Port != 0 ? server.Port : game.DefaultPort;
  int64_t maxPlayers = server.MaxPlayers > 0 ? server.MaxPlayers : 20;
  return {
      {"ip", "0.0.0.0"},
      {"port", std::to_string(port)},
      {"queryPort", std::to_string(port + 1)},
      {"rconPort", std::to_string(rconPort(server, game))},
      {"maxPlayers", std::to_string(maxPlayers)},
      {"serverName", server.Name},
  };
}

std::string expandLaunchArgs(std::string_view text, const TemplateVars& vars) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    // Spaces inside the braces are trimmed before the lookup, so "{{ port }}" and "{{port}}" name
    // the same variable.
    auto name = trimAscii(text.substr(open + 2, close - open - 2));
    if (auto it = vars.find(name); it != vars.end()) out.append(it->second);
    // Scanning resumes in the source text, behind the closing braces. A server named "{{ip}}"
    // therefore comes out literally as "{{ip}}".
    pos = close + 2;
  }
  return out;
}

namespace {

struct RawArg {
  std::string text;
  // Remembers that quotes were seen after they are dropped from the text, so expandTemplate can
  // tell a deliberate "" from an argument that merely expanded to nothing.
  bool quoted = false;
};

// The splitter of both forms; with keepPlaceholders every "{{...}}" is copied whole, so spaces
// and quotes inside braces neither split nor toggle.
std::vector<RawArg> splitRaw(std::string_view text, bool keepPlaceholders) {
  std::vector<RawArg> out;
  RawArg cur;
  // `present` separates an argument that is empty from no argument at all: a run of spaces adds
  // nothing, while "" adds one empty string.
  bool inQuotes = false, present = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (keepPlaceholders && c == '{' && text.substr(i, 2) == "{{") {
      size_t close = text.find("}}", i + 2);
      // An unclosed "{{" falls through and is read character by character, so spaces after it
      // split as usual.
      if (close != std::string_view::npos) {
        cur.text.append(text.substr(i, close + 2 - i));
        present = true;
        i = close + 2;
        continue;
      }
    }
    if (c == '"') {
      inQuotes = !inQuotes;
      cur.quoted = true;
      present = true;
    } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (present) out.push_back(std::move(cur));
      // A fresh value also clears the quoted flag, which would otherwise carry over to the next
      // argument.
      cur = RawArg{};
      present = false;
    } else {
      cur.text += c;
      present = true;
    }
    ++i;
  }
  if (present) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  for (auto& a : splitRaw(text, false)) out.push_back(std::move(a.text));
  return out;
}

// With serverName "My Server", the template "-name {{serverName}}" yields exactly two arguments,
// "-name" and "My Server", because the space arrives after the split.
std::vector<std::string> expandTemplate(std::string_view text, const TemplateVars& vars) {
  std::vector<std::string> out;
  for (auto& a : splitRaw(text, true)) {
    std::string v = expandLaunchArgs(a.text, vars);
    if (v.empty() && !a.quoted) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Every failure along the way (no value, not openable, not JSON, wrong shape) yields an empty
// list, so the launch is built without stored fragments and no error is reported.
std::vector<std::string> storedSettingArgs(database::DB& db, const OpenSealedFunc& openSealed,
                                           int64_t serverId) {
  std::string raw = db.GetSettingDefault(database::serverKey(serverId, "launchvars"), "");
  if (raw.empty()) return {};
  if (openSealed) {
    auto opened = openSealed(raw);
    if (!opened) return {};
    raw = std::move(*opened);
  } else if (raw.starts_with("enc:v1:")) {
    return {};  // sealed, and nothing here can open it
  }
  auto parsed = parseJson(raw);
  if (!parsed || !parsed->is_object()) return {};
  // One member that is not a string rejects the whole object. This also guarantees that the string
  // read from "gameSettings" below cannot throw on its type.
  for (const auto& [k, v] : parsed->items())
    if (!v.is_string()) return {};
  auto it = parsed->find("gameSettings");
  if (it == parsed->end()) return {};
  return splitArgs(it->get<std::string>());
}

namespace {

bool isJvmOption(const std::string& a) { return a.starts_with("-X") || a.starts_with("-D"); }

}  // namespace

// For example, "-Xmx2G -jar server.jar nogui" with the fragments "-Xmx4G" and "--forceUpgrade"
// becomes "-Xmx2G -Xmx4G -jar server.jar nogui --forceUpgrade". Relative order within each group
// is kept.
void appendSettingArgs(std::vector<std::string>& args, const std::vector<std::string>& fragments) {
  auto jar = std::find(args.begin(), args.end(), "-jar");
  if (jar == args.end()) {
    args.insert(args.end(), fragments.begin(), fragments.end());
    return;
  }
  std::vector<std::string> jvm, rest;
  for (const auto& f : fragments) (isJvmOption(f) ? jvm : rest).push_back(f);
  // Behind the template's own options, so a stored value overrides the template's default.
  size_t at = static_cast<size_t>(jar - args.begin());
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), jvm.begin(), jvm.end());
  args.insert(args.end(), rest.begin(), rest.end());
}

bool readsUrlWord(std::string_view slug) { return slug == "ark-survival-evolved" || slug == "killing-floor-2"; }

namespace {

// Each "?" option of a URL word once: an option replaces the one with the same key (the text before
// "=", or the whole option when it is bare, as "listen") where it stands; a new key goes last.
void mergeOptions(std::vector<std::string>& options, std::string_view text) {
  for (auto& opt : split(text, "?")) {
    if (opt.empty()) continue;
    // Without "=", find gives npos and the whole option becomes the key. Keys are compared
    // ignoring ASCII case, so "maxplayers=40" replaces "MaxPlayers=20" and brings its own
    // spelling.
    std::string_view key = std::string_view(opt).substr(0, opt.find('='));
    auto same = std::find_if(options.begin(), options.end(), [&](const std::string& o) {
      return equalFoldAscii(std::string_view(o).substr(0, o.find('=')), key);
    });
    if (same != options.end()) *same = std::move(opt);
    else options.push_back(std::move(opt));
  }
}

}  // namespace

// For example, "TheIsland?listen?MaxPlayers=20" with the fragments "Ragnarok?Port=7777",
// "?MaxPlayers=50" and "-log" becomes "Ragnarok?listen?MaxPlayers=50?Port=7777", leaving only
// "-log" in the fragments.
void joinUrlWord(std::string& word, std::vector<std::string>& fragments) {
  size_t q = word.find('?');
  std::string map = word.substr(0, q);
  std::vector<std::string> options;
  if (q != std::string::npos) mergeOptions(options, std::string_view(word).substr(q + 1));
  std::vector<std::string> rest;
  for (auto& f : fragments) {
    if (f.starts_with("?")) {
      mergeOptions(options, f);
    } else if (!f.empty() && f[0] != '-' && f[0] != '+') {
      size_t fq = f.find('?');
      // If several map fragments are stored, the last one names the map, while the options of all
      // of them are merged.
      map = f.substr(0, fq);
      if (fq != std::string::npos) mergeOptions(options, std::string_view(f).substr(fq + 1));
    } else {
      rest.push_back(std::move(f));
    }
  }
  word = std::move(map);
  for (const auto& o : options) word += "?" + o;
  fragments = std::move(rest);
}

// Symlinks are followed, and anything that is not a directory counts as a file.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string resolveExecutable(std::string_view executable, std::string_view folder) {
  if (executable.find('/') == std::string_view::npos) {
    std::string local = paths::join(folder, executable);
    if (fileExists(local)) return local;
    return std::string(executable);
  }
  return paths::join(folder, executable);
}

namespace {

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

void addExecBits(const std::string& file, const std::string& realFolder) {
  // Links are resolved before the containment test, so the mode change applies to the target that
  // was tested and not to a path that merely looks inside.
  std::string real = realPath(file);
  if (real.empty() || !paths::isStrictlyInside(realFolder, real)) return;
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A file its owner can already execute keeps its mode. Otherwise bits are only added: 0664
  // becomes 0775.
  if (st.st_mode & S_IXUSR) return;
  ::chmod(real.c_str(), (st.st_mode & 07777) | 0755);
}

}  // namespace

void ensureExecutable(const std::string& executable, const std::string& folder) {
  if (folder.empty()) return;
  std::string exe = paths::clean(executable), dir = paths::clean(folder);
  // The added slash keeps "/srv/ab/run" from passing as inside "/srv/a". A bare name left for the
  // search path stops here too.
  if (!exe.starts_with(dir + "/")) return;
  // Symlinks are followed only to targets that stay inside the folder.
  std::string realFolder = realPath(dir);
  if (realFolder.empty()) return;
  addExecBits(exe, realFolder);
  std::string parent = paths::dirName(exe), prefix = paths::baseName(exe) + ".bin.";
  if (DIR* d = ::opendir(parent.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(prefix)) names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) addExecBits(paths::join(parent, n), realFolder);
  }
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& appEnv,
                                          const std::string& folder) {
  std::vector<std::string> env;
  env.reserve(appEnv.size() + 1);
  std::string inherited;
  for (const auto& e : appEnv) {
    if (e.starts_with("LD_LIBRARY_PATH=")) {
      // 16 is the length of "LD_LIBRARY_PATH=". If the entry occurs more than once, the last value
      // is kept.
      inherited = e.substr(16);
      continue;
    }
    env.push_back(e);
  }
  std::string value;
  std::string linux64 = paths::join(folder, "linux64");
  struct stat st;
  if (::stat(linux64.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) value = linux64 + ":";
  value += folder;
  // No colon is added for an empty value, since the dynamic loader reads an empty element as the
  // current directory. A full result looks like "/srv/g/linux64:/srv/g:/opt/lib".
  if (!inherited.empty()) value += ":" + inherited;
  env.push_back("LD_LIBRARY_PATH=" + value);
  return env;
}

LaunchCommand buildLaunch(database::DB& db, const OpenSealedFunc& openSealed,
                          const database::Server& server, const database::Game& game,
                          const std::string& folder, const ZomboidLaunch* zomboid) {
  TemplateVars vars = templateVars(server, game);
  const std::string& exeText = game.ExecutableLinux.empty() ? game.ExecutableWin
                                                             : game.ExecutableLinux;
  LaunchCommand cmd;
  // The executable text is expanded but never split, so a path with spaces stays whole.
  cmd.executable = resolveExecutable(expandLaunchArgs(exeText, vars), folder);

  std::vector<std::string> args;
  std::string_view base = game.LaunchArgs;
  if (zomboid && zomboid->B41) base = zomboid->B41Template;
  args = expandTemplate(base, vars);
  // The game reads its cluster from the folder this names, which the first-run files made.
  if (game.Slug == kDontStarveTogether) {
    auto it = std::find(args.begin(), args.end(), "-cluster");
    // A trailing "-cluster" without a value is left as it is.
    if (it != args.end() && it + 1 != args.end()) *(it + 1) = clusterFolderName(server);
  }
  auto fragments = storedSettingArgs(db, openSealed, server.ID);
  // Runs before the server's own arguments are added, so the front is surely the template's first
  // word. It also removes the fragments it used, which keeps appendSettingArgs from adding them
  // again.
  if (readsUrlWord(game.Slug) && !args.empty()) joinUrlWord(args.front(), fragments);
  auto own = expandTemplate(server.LaunchArgs, vars);
  args.insert(args.end(), own.begin(), own.end());
  // Comes after the server's own arguments, so a "-jar" given there is found too, and fragments
  // that are not JVM options end up behind those arguments.
  appendSettingArgs(args, fragments);

  if (zomboid) {
    cmd.args = zomboid->JVM;
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.args.insert(cmd.args.end(), zomboid->Extra.begin(), zomboid->Extra.end());
  } else {
    cmd.args = std::move(args);
  }
  return cmd;
}

}  // namespace mavol::process
