#pragma once
// First-run files of the games that read their server configuration from the user's home folder
// (Sons of the Forest, Don't Starve Together) and never create it themselves: written when
// missing, never changed once they exist.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::process {

inline constexpr std::string_view kSonsOfTheForest = "sons-of-the-forest";
inline constexpr std::string_view kDontStarveTogether = "dont-starve-together";

// Sons of the Forest and Don't Starve Together read their configuration from the home folder.
bool usesHomeConfig(std::string_view slug);

// Backslash, slash, colon, asterisk, question mark, double quote, angle brackets, vertical bar and
// control characters become "_"; then full stops are removed from both ends, then white space.
std::string sanitizeForDir(std::string_view name);

// The user's home folder: HOME ("locate user home: ..." when unset or not absolute).
Result<std::string> homeFolder();

// The folder name of a server's Don't Starve Together cluster: its trimmed name made safe, or
// "Mavol" when that leaves nothing. The game is started with `-cluster` naming this same folder.
std::string clusterFolderName(const database::Server& server);
// Where the game reads its files: Sons of the Forest's SonsOfTheForestDS folder, Don't Starve
// Together's cluster folder; "" for every other game.
std::string homeConfigFolder(std::string_view home, const database::Server& server,
                             const database::Game& game);

// The texts of the files, from the server's name, port and player limit.
std::string sonsOfTheForestConfig(const database::Server& server, const database::Game& game);
std::string ownersWhitelist();
std::string clusterIni(const database::Server& server);
std::string masterServerIni(const database::Server& server, const database::Game& game);
std::string tokenInstructions(std::string_view tokenFile);

// Writes the file when nothing stands at path. The content goes to a temporary name beside it
// and is linked into place without replacing anything, so a crash never leaves a half-written
// file that later starts would keep, and a file that appeared meanwhile is kept. A new file gets
// exactly `mode`.
using BuildFunc = std::function<Result<std::string>()>;
Status writeIfMissing(const std::string& path, const BuildFunc& build, unsigned mode = 0644);
// The same for `name` in the folder dirFd; a symbolic link at name counts as present.
Status writeIfMissingAt(int dirFd, const std::string& name, const BuildFunc& build, unsigned mode = 0644);

// The files only (folders included), without the token check: what a settings write needs first.
Status writeFirstRunFiles(std::string_view home, const database::Server& server,
                          const database::Game& game);
// The process manager's `runBootstrap` hook: the files, then, for Don't Starve Together, the token
// check ("missing cluster_token.txt — see <instructions>"). Other games: nothing.
Status runBootstrap(const database::Server& server, const database::Game& game);

}  // namespace mavol::process
