#pragma once
// Project Zomboid: the admin password, the server's ini named after it, the mod lists written into
// it, and the launch data (heap size, Build 41, extra arguments) the process start puts around the
// usual command line. Its players are counted over RCON once the server is ready.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "database/records.hpp"
#include "process/launch.hpp"

namespace mavol::process {

inline constexpr std::string_view kZomboid = "project-zomboid";

// The built-in Build 41 command line. Java on Linux separates path entries with ":", and the
// Linux install keeps its native libraries in linux64/ and natives/.
inline constexpr std::string_view kZomboidB41Line =
    "-Djava.awt.headless=true -Dzomboid.steam=1 -Dzomboid.znetlog=1 -XX:+UseZGC "
    "-XX:-CreateCoredumpOnCrash -XX:-OmitStackTraceInFastThrow "
    "-Djava.library.path=natives/:linux64/:. "
    "-cp java/istack-commons-runtime.jar:java/jassimp.jar:java/javacord-2.0.17-shaded.jar:"
    "java/javax.activation-api.jar:java/jaxb-api.jar:java/jaxb-runtime.jar:java/lwjgl.jar:"
    "java/lwjgl-natives-linux.jar:java/lwjgl-glfw.jar:java/lwjgl-glfw-natives-linux.jar:"
    "java/lwjgl-jemalloc.jar:java/lwjgl-jemalloc-natives-linux.jar:java/lwjgl-opengl.jar:"
    "java/lwjgl-opengl-natives-linux.jar:java/lwjgl_util.jar:java/sqlite-jdbc-3.27.2.1.jar:"
    "java/trove-3.0.3.jar:java/uncommons-maths-1.2.3.jar:java/commons-compress-1.18.jar:java/ "
    "zombie.network.GameServer -statistic 0 -port {{port}} -udpport {{queryPort}}";

// The settings access the preparation is given; the application reads and writes the server's
// `rcon_password` through the secret box.
struct ZomboidDB {
  std::function<std::string(const std::string& key, const std::string& def)> GetSettingDefault;
  std::function<Status(const std::string& key, const std::string& value)> SetSetting;
};

// A password that holds a control character would break the ini line and the launch argument.
bool hasControlChars(std::string_view s);

// The stored `rcon_password`, or a new one (24 lower-case hex characters) stored once.
Result<std::string> zomboidAdminPassword(const ZomboidDB& db, int64_t serverId);
// The stored `game_settings` values; an absent or invalid value is empty.
std::map<std::string, std::string> zomboidSettings(const ZomboidDB& db, int64_t serverId);
// The heap limit: "memory" lower-cased when it matches ^[0-9]{1,6}[mMgG]$, else "4g".
std::string zomboidMemory(const ZomboidDB& db, int64_t serverId);
// The folder-name cleaning of the first-run files, spaces as "_"; "mavol" when nothing is left.
std::string zomboidServerName(const database::Server& server);

// Splits at runs of tabs, line breaks, spaces, commas and semicolons, drops repeats (the first
// stays). For mods, leading backslashes go, and with `backslash` one is put back in front.
std::vector<std::string> splitModList(std::string_view text, bool mods, bool backslash);

// Sets keys of a flat key=value file, keeping its line ends (CR LF when it holds one anywhere) and
// every other line; the first line of a key is rewritten, missing keys are appended
// (WorkshopItems, then Mods, then the rest). The file is rel beneath the folder rootFd, read and
// written through no symbolic link, and keeps its mode.
Status upsertFlatIni(int rootFd, const std::string& rel, const std::map<std::string, std::string>& values);

// Everything before a start ("prepare Project Zomboid: " is added by the manager). folderFd is the
// server's folder as the start opened and checked it, where the files are written whatever its
// path names meanwhile; without one (-1) the folder is made where missing and opened by its path.
// gameFolder is the name the game is given for the folder (its cache is beneath it); empty: the
// folder's path.
Result<ZomboidLaunch> prepareZomboid(const ZomboidDB& db, const database::Server& server,
                                     const database::Game& game, int folderFd = -1,
                                     const std::string& gameFolder = {});

}  // namespace mavol::process
