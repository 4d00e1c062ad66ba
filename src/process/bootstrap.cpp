#include "process/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/endpoints.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::process {

namespace {

int64_t gamePort(const database::Server& server, const database::Game& game) {
  return server.Port == 0 ? game.DefaultPort : server.Port;
}

int64_t playerLimit(const database::Server& server, int64_t fallback) {
  return server.MaxPlayers > 0 ? server.MaxPlayers : fallback;
}

std::string clusterName(const database::Server& server) {
  std::string name(trimAscii(server.Name));
  return name.empty() ? "Mavol" : name;
}

std::string sotfFolder(std::string_view home) {
  return paths::join(paths::join(home, "AppData", "LocalLow"), "Endnight", "SonsOfTheForestDS");
}

std::string clusterFolder(std::string_view home, const database::Server& server) {
  return paths::join(paths::join(home, "Documents", "Klei"), "DoNotStarveTogether",
                     clusterFolderName(server));
}

Result<std::string> built(std::string text) { return text; }

// The content goes to a temporary name in the folder and is linked into place.
Status linkNew(int dirFd, const std::string& name, std::string_view content, mode_t mode) {
  std::random_device rd;
  const std::string tmp = fmt::format(".{}.{:08x}.tmp", name, rd());
  files::Fd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(files::errnoText("open", tmp, errno));
  auto cleanup = [&] { (void)::unlinkat(dirFd, tmp.c_str(), 0); };
  if (::fchmod(fd.get(), mode) != 0) {
    cleanup();
    return fail(files::errnoText("chmod", tmp, errno));
  }
  if (auto w = files::writeAll(fd.get(), content, tmp); !w) {
    cleanup();
    return w;
  }
  if (::fsync(fd.get()) != 0) {
    cleanup();
    return fail(files::errnoText("sync", tmp, errno));
  }
  fd.reset();
  // link never replaces (nor follows a link at name): a file that appeared meanwhile is kept.
  int rc = ::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0);
  int err = errno;
  cleanup();
  if (rc != 0 && err != EEXIST) return fail(files::errnoText("link", name, err));
  // So that the link survives a crash.
  (void)::fsync(dirFd);
  return ok();
}

}  // namespace

bool usesHomeConfig(std::string_view slug) {
  return slug == kSonsOfTheForest || slug == kDontStarveTogether;
}

std::string sanitizeForDir(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const bool bad = std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos ||
                     static_cast<unsigned char>(c) < 32;
    out += bad ? '_' : c;
  }
  size_t b = out.find_first_not_of('.');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('.');
  return std::string(trimAscii(std::string_view(out).substr(b, e - b + 1)));
}

Result<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("locate user home: $HOME is not defined");
  if (!paths::isAbsolute(home)) return fail("locate user home: $HOME is not an absolute path");
  return paths::clean(home);
}

std::string clusterFolderName(const database::Server& server) {
  std::string dir = sanitizeForDir(clusterName(server));
  return dir.empty() ? "Mavol" : dir;
}

std::string homeConfigFolder(std::string_view home, const database::Server& server,
                             const database::Game& game) {
  if (game.Slug == kSonsOfTheForest) return sotfFolder(home);
  if (game.Slug == kDontStarveTogether) return clusterFolder(home, server);
  return "";
}

std::string sonsOfTheForestConfig(const database::Server& server, const database::Game& game) {
  const int64_t port = gamePort(server, game);
  Json cfg = {
      {"ActiveTargetFramerate", 60},
      {"BlobSyncPort", port + 2},
      {"CustomGameModeSettings", Json::object()},
      {"GameMode", "Normal"},
      {"GamePort", port},
      {"GameSettings", Json::object()},
      {"IdleDayCycleSpeed", 0},
      {"IdleTargetFramerate", 5},
      {"IpAddress", "0.0.0.0"},
      {"LanOnly", false},
      {"LogFilesEnabled", true},
      {"MaxPlayers", playerLimit(server, 8)},
      {"Password", ""},
      {"QueryPort", port + 1},
      {"SaveInterval", 600},
      {"SaveMode", "Continue"},
      {"SaveSlot", 1},
      {"ServerName", server.Name.empty() ? "Mavol Sons of the Forest" : server.Name},
      {"SkipNetworkAccessibilityTest", true},
      {"TimestampLogEntries", true},
      {"TimestampLogFilenames", true},
  };
  return dumpJson(cfg, 2);
}

std::string ownersWhitelist() {
  return "# Add the Steam ids (SteamID64) of this server's owners below, one per line.\n"
         "# Owners get admin rights on the server.\n"
         "# Find a Steam id in the Steam client under your account details.\n"
         "# A line that begins with \"#\" is a comment and is ignored.\n";
}

std::string clusterIni(const database::Server& server) {
  return fmt::format(
      "[GAMEPLAY]\ngame_mode = survival\nmax_players = {}\npvp = false\npause_when_empty = "
      "true\n\n[NETWORK]\ncluster_name = {}\ncluster_description = Created by Mavol\n\n[MISC]\n"
      "console_enabled = true\n\n[SHARD]\nshard_enabled = false\n",
      playerLimit(server, 6), clusterName(server));
}

std::string masterServerIni(const database::Server& server, const database::Game& game) {
  return fmt::format("[NETWORK]\nserver_port = {}\n\n[SHARD]\nis_master = true\nname = Master\n",
                     gamePort(server, game));
}

std::string tokenInstructions(std::string_view tokenFile) {
  return fmt::format(
      "Don't Starve Together needs a Klei auth token before this server will run.\n"
      "\n"
      "How to get one:\n"
      "\n"
      "1. Visit {}/account/game/servers?game=DontStarveTogether\n"
      "   (sign in with the Klei account you want this server tied to)\n"
      "\n"
      "2. Click \"Add New Server\" and copy the token Klei issues you.\n"
      "\n"
      "3. Save that token as a single line of text in:\n"
      "     {}\n"
      "\n"
      "4. Start the server in Mavol again.\n"
      "\n"
      "The bootstrap won't ask again once the token file exists.\n",
      endpoints::kDstTokenPage, tokenFile);
}

Status writeIfMissingAt(int dirFd, const std::string& name, const BuildFunc& build, unsigned mode) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ok();
  if (errno != ENOENT) return fail(files::errnoText("stat " + name + ": lstat", name, errno));
  auto content = build();
  if (!content) return fail(content.error().wrap("build " + name));
  return linkNew(dirFd, name, *content, static_cast<mode_t>(mode));
}

Status writeIfMissing(const std::string& path, const BuildFunc& build, unsigned mode) {
  const std::string name = paths::baseName(path);
  auto dir = files::openFolder(paths::dirName(path));
  if (!dir) return fail(dir.error().wrap("stat " + name));
  return writeIfMissingAt(dir->get(), name, build, mode);
}

Status writeFirstRunFiles(std::string_view home, const database::Server& server,
                          const database::Game& game) {
  if (game.Slug == kSonsOfTheForest) {
    const std::string dir = sotfFolder(home);
    if (auto d = files::makeDirs(dir, 0755); !d)
      return fail(d.error().wrap("create SonsOfTheForestDS dir"));
    if (auto w = writeIfMissing(paths::join(dir, "dedicatedserver.cfg"),
                                [&] { return built(sonsOfTheForestConfig(server, game)); });
        !w)
      return w;
    return writeIfMissing(paths::join(dir, "ownerswhitelist.txt"),
                          [] { return built(ownersWhitelist()); });
  }
  if (game.Slug == kDontStarveTogether) {
    const std::string dir = clusterFolder(home, server);
    if (auto d = files::makeDirs(paths::join(dir, "Master"), 0755); !d)
      return fail(d.error().wrap("create cluster dir"));
    if (auto w = writeIfMissing(paths::join(dir, "cluster.ini"),
                                [&] { return built(clusterIni(server)); });
        !w)
      return w;
    return writeIfMissing(paths::join(dir, "Master", "server.ini"),
                          [&] { return built(masterServerIni(server, game)); });
  }
  return ok();
}

Status runBootstrap(const database::Server& server, const database::Game& game) {
  if (!usesHomeConfig(game.Slug)) return ok();
  auto home = homeFolder();
  if (!home) return fail(home.error());
  if (auto w = writeFirstRunFiles(*home, server, game); !w) return w;
  if (game.Slug != kDontStarveTogether) return ok();

  const std::string dir = clusterFolder(*home, server);
  struct stat st;
  const std::string token = paths::join(dir, "cluster_token.txt");
  if (::stat(token.c_str(), &st) == 0 || errno != ENOENT) return ok();
  const std::string instructions = paths::join(dir, "TOKEN_REQUIRED.txt");
  (void)writeIfMissing(instructions, [&] { return built(tokenInstructions(token)); });
  return fail("missing cluster_token.txt — see " + instructions);
}

}  // namespace mavol::process
