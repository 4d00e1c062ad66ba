#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace mavol::config {

Result<std::string> userHomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir)
    return std::string(pw.pw_dir);
  return fail("$HOME is not defined");
}

Result<std::string> linuxDataRoot(uid_t euid, std::string_view xdgDataHome, const HomeLookup& home) {
  if (euid == 0) return std::string("/var/lib/mavol");
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') return paths::join(xdgDataHome, "mavol");
  auto dir = home();
  if (!dir) return fail(dir.error());
  return paths::join(paths::join(*dir, ".local", "share"), "mavol");
}

Result<std::string> dataRoot() {
  if (const char* env = std::getenv("MAVOL_DATA_DIR"); env && *env) return paths::absolute(env);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return linuxDataRoot(geteuid(), xdg ? xdg : "", userHomeDir);
}

namespace {

// The folders from path up that are not there yet, the outermost first.
std::vector<std::string> missingFolders(const std::string& path) {
  std::vector<std::string> out;
  struct stat st;
  for (std::string p = path; !p.empty() && p != "/" && p != "." && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
       p = paths::dirName(p))
    out.insert(out.begin(), p);
  return out;
}

}  // namespace

Result<Config> Load(std::vector<std::string>* made) {
  auto root = dataRoot();
  if (!root) return fail(root.error());
  Config c;
  c.DataDir = *root;
  c.DBPath = paths::join(c.DataDir, "mavol.db");
  c.ServersDir = paths::join(c.DataDir, "servers");
  c.BackupsDir = paths::join(c.DataDir, "backups");
  c.SnapshotsDir = paths::join(c.DataDir, "snapshots");
  c.SteamCMDDir = paths::join(c.DataDir, "steamcmd");
  c.LogsDir = paths::join(c.DataDir, "logs");
  // The data folder holds password hashes, sealed secrets and the activity log: only its owner
  // enters a new one (an existing one keeps its mode). Its parents and the folders inside are
  // made as before.
  auto missing = missingFolders(c.DataDir);
  if (auto m = files::makeDirs(paths::dirName(c.DataDir), 0755); !m) return fail(m.error());
  for (const std::string* dir :
       {&c.DataDir, &c.ServersDir, &c.BackupsDir, &c.SnapshotsDir, &c.SteamCMDDir, &c.LogsDir}) {
    if (dir != &c.DataDir) missing = missingFolders(*dir);
    if (auto m = files::makeDirs(*dir, dir == &c.DataDir ? 0700 : 0755); !m) return fail(m.error());
    if (made) made->insert(made->end(), missing.begin(), missing.end());
  }
  return c;
}

}  // namespace mavol::config
