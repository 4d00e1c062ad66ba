#pragma once
// Where the application keeps its data, and the fixed paths inside that folder.

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/result.hpp"

namespace mavol::config {

// Made once at start-up by Load and read-only afterwards; every field is an absolute path.
struct Config {
  std::string DataDir;       // the resolved data directory
  std::string DBPath;        // DataDir/mavol.db
  std::string ServersDir;    // DataDir/servers
  std::string BackupsDir;    // DataDir/backups
  std::string SnapshotsDir;  // DataDir/snapshots
  std::string SteamCMDDir;   // DataDir/steamcmd
  std::string LogsDir;       // DataDir/logs
};

// Resolves the data directory, fills the paths and creates the folders in the order DataDir,
// servers, backups, snapshots, steamcmd, logs: a new DataDir with mode 0700, its missing parents
// and the others with 0755 (before the umask). Existing folders keep their modes. The first
// failure is returned unchanged; folders made before it stay. With `made`, the folders this call
// made are added to it, each after the folder it is in.
Result<Config> Load(std::vector<std::string>* made = nullptr);

// The data directory: MAVOL_DATA_DIR when non-empty (made absolute, not trimmed), otherwise
// linuxDataRoot of the effective user id, XDG_DATA_HOME and the user's home folder.
Result<std::string> dataRoot();

using HomeLookup = std::function<Result<std::string>()>;

// Root (euid 0): "/var/lib/mavol". Otherwise an absolute xdgDataHome joined with "mavol" (a
// relative one is ignored), else the home folder joined with ".local/share/mavol"; a failed home
// lookup is returned as it is.
Result<std::string> linuxDataRoot(uid_t euid, std::string_view xdgDataHome, const HomeLookup& home);

// The user's home folder: $HOME, else the password database entry of the real user.
Result<std::string> userHomeDir();

}  // namespace mavol::config
