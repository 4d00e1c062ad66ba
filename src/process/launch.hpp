#pragma once
// Launch command of a game server: template placeholders, argument splitting, stored setting
// fragments, executable resolution and the child's environment.
//
// Templates are split into arguments before their placeholders are filled, and each value is
// filled inside its own argument, so no server name or stored value can create, split or merge
// arguments.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.hpp"
#include "database/records.hpp"

namespace mavol::process {

using TemplateVars = std::map<std::string, std::string, std::less<>>;

// "ip", "port", "queryPort", "rconPort", "maxPlayers", "serverName".
TemplateVars templateVars(const database::Server& server, const database::Game& game);

// One left-to-right pass: "{{ name }}" becomes the variable's value (unknown names vanish with
// their braces); an unclosed "{{" and the rest stay as written; inserted values are not rescanned.
std::string expandLaunchArgs(std::string_view text, const TemplateVars& vars);

// Space, tab and line breaks (LF, CR) separate arguments outside double quotes, so a multi-line
// box reads as one argument list; inside quotes they belong to the argument. A quote toggles quoting, is dropped,
// and marks the argument as present (so "" is one empty argument); no escape character.
std::vector<std::string> splitArgs(std::string_view text);

// A launch template: split as splitArgs, with every "{{...}}" kept whole inside the argument where
// it stands, then each argument expanded on its own. An unquoted argument that expands to
// nothing is dropped, as splitting the expanded text would have dropped it.
std::vector<std::string> expandTemplate(std::string_view text, const TemplateVars& vars);

// Opens a sealed settings value; nullopt when it cannot be opened. Values without the sealed
// prefix are returned unchanged by whoever implements it.
using OpenSealedFunc = std::function<std::optional<std::string>(const std::string&)>;

// The per-server `launchvars` fragments: the member "gameSettings" split (never expanded).
std::vector<std::string> storedSettingArgs(database::DB& db, const OpenSealedFunc& openSealed,
                                           int64_t serverId);

// Stored fragments that are JVM options go in front of "-jar", where the JVM reads them; the
// others (and all of them when there is no "-jar") are appended.
void appendSettingArgs(std::vector<std::string>& args, const std::vector<std::string>& fragments);

// For games that read the map and its "?Key=Value" options as one word (the first of their
// template): the map fragment (the one beginning with none of "-", "+", "?") replaces its text
// before the first "?", and every "?" option, the template's, the map fragment's and the stored
// ones, appears once: a later option replaces the earlier one of the same key in its place. Both
// kinds are taken out of `fragments`; without a first word nothing changes.
void joinUrlWord(std::string& word, std::vector<std::string>& fragments);
bool readsUrlWord(std::string_view slug);

// A name without "/" runs from the server folder when it is a file there, else from the search
// path; a name with "/" always runs from inside the server folder.
std::string resolveExecutable(std::string_view executable, std::string_view folder);

bool fileExists(const std::string& path);

// Adds 0755 to the executable and its ".bin.*" companions when their owner-execute bit is clear,
// only for regular files that really lie inside the folder. Failures are ignored.
void ensureExecutable(const std::string& executable, const std::string& folder);

// The application's environment with exactly one LD_LIBRARY_PATH entry: folder/linux64 (when it
// exists), the folder, then the application's own value when set.
std::vector<std::string> childEnvironment(const std::vector<std::string>& appEnv,
                                          const std::string& folder);

// Prepared launch of a Project Zomboid server (filled by its own unit through a hook).
struct ZomboidLaunch {
  std::vector<std::string> JVM;    // placed first
  std::vector<std::string> Extra;  // placed last
  bool B41 = false;
  std::string B41Template;  // the game template used instead when B41
  std::string Password;
  int64_t RCONPort = 0;
};

struct LaunchCommand {
  std::string executable;  // as resolved
  std::vector<std::string> args;
};

// The whole command line of a start (without ensureExecutable).
LaunchCommand buildLaunch(database::DB& db, const OpenSealedFunc& openSealed,
                          const database::Server& server, const database::Game& game,
                          const std::string& folder, const ZomboidLaunch* zomboid);

}  // namespace mavol::process
