// The server command layer: server records, start, stop, restart and the console, and the single
// start path every start in the program goes through.

#include "app/servers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/connect.hpp"
#include "app/crashrestart.hpp"
#include "app/deletes.hpp"
#include "app/made_records.hpp"
#include "app/firewallrules.hpp"
#include "app/gamesettings.hpp"
#include "app/install.hpp"
#include "app/mods.hpp"
#include "app/serverautoupdate.hpp"
#include "app/files.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "netconnect/netconnect.hpp"
#include "process/manager.hpp"

namespace mavol::app {

using namespace std::chrono_literals;
using database::Server;

namespace {

// An executable file, as the search for a program on PATH accepts it.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Only absolute entries count: a relative one would find a program in whatever folder the
// application happens to run from.
bool onSearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : split(path, ":")) {
    if (!paths::isAbsolute(dir)) continue;
    if (isExecutableFile(paths::join(dir, name))) return true;
  }
  return false;
}

}  // namespace

Result<NewServerInput> NewServerInput::fromJson(const Json& j) {
  if (!j.is_object()) return fail("must be an object");
  NewServerInput in;
  for (auto st : {readMember(j, "name", in.Name), readMember(j, "gameId", in.GameID),
                  readMember(j, "port", in.Port), readMember(j, "maxPlayers", in.MaxPlayers),
                  readMember(j, "launchArgs", in.LaunchArgs)})
    if (!st) return fail(st.error());
  return in;
}

Status checkNameLength(std::string_view what, std::string_view name) {
  if (utf8::count(name) > kMaxNameChars)
    return fail(fmt::format("{} name must be at most {} characters", what, kMaxNameChars));
  return ok();
}

Status checkServerName(std::string_view name) {
  if (name.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos)
    return fail("server name must not contain double quotes, line breaks or NUL characters");
  return checkNameLength("server", name);
}

std::string serverFolderName(int64_t id, std::string_view name, size_t nameMax) {
  std::string folder = fmt::format("{}-{}", id, slugify(name));
  if (folder.size() > nameMax) {
    folder.resize(nameMax);  // a slug is ASCII, so any cut falls between characters
    while (!folder.empty() && folder.back() == '-') folder.pop_back();
  }
  return folder;
}

namespace {

size_t nameMaxIn(const std::string& serversDir) {
  const long nameMax = ::pathconf(serversDir.c_str(), _PC_NAME_MAX);
  return static_cast<size_t>(nameMax > 0 ? nameMax : NAME_MAX);
}

// The n-th name newServerFolder tries (from 1).
std::string folderCandidate(size_t max, int64_t id, std::string_view name, int n) {
  const std::string suffix = n == 1 ? "" : fmt::format("-{}", n);
  return serverFolderName(id, name, max - suffix.size()) + suffix;
}

constexpr int kFolderTries = 1000;

}  // namespace

std::string newServerFolder(const std::string& serversDir, int64_t id, std::string_view name, bool takeEmpty) {
  const size_t max = nameMaxIn(serversDir);
  std::string path;
  for (int n = 1; n <= kFolderTries; ++n) {
    path = paths::join(serversDir, folderCandidate(max, id, name, n));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      continue;
    }
    if (takeEmpty && S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) == 0) break;  // empty: free again
  }
  return path;
}

bool isServerFolderName(const std::string& serversDir, int64_t id, std::string_view name, std::string_view base) {
  if (!base.starts_with(std::to_string(id) + "-")) return false;
  const size_t max = nameMaxIn(serversDir);
  for (int n = 1; n <= kFolderTries; ++n)
    if (folderCandidate(max, id, name, n) == base) return true;
  return false;
}

Status checkServerNumbers(int64_t port, int64_t maxPlayers) {
  if (port < 0 || port > 65535) return fail("port must be between 0 and 65535");
  if (maxPlayers < 0) return fail("max players must not be negative");
  return ok();
}

Result<std::vector<Server>> Servers::GetServers() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  if (beforeList) beforeList();
  return core_.db->ListServers();
}

Result<Server> Servers::GetServer(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  if (beforeList) beforeList();
  return core_.db->GetServer(id);
}

Result<Server> Servers::CreateServer(const NewServerInput& input) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  const std::string name(utf8::trim(input.Name));
  if (name.empty()) return fail("server name is required");
  if (auto c = checkServerName(name); !c) return fail(c.error());
  if (auto c = checkServerNumbers(input.Port, input.MaxPlayers); !c) return fail(c.error());
  auto game = core_.db->GetGame(input.GameID);
  if (!game) return fail("please choose a valid game");

  Server s;
  s.Name = name;
  s.GameID = game->ID;
  s.Port = input.Port == 0 ? game->DefaultPort : input.Port;
  s.MaxPlayers = input.MaxPlayers;
  s.LaunchArgs = input.LaunchArgs;
  // The row is committed with its folder, made and named on the disk first, in one step: no cut
  // leaves a server without its folder. A cut before the commit leaves at most an empty folder,
  // which the record made before it lets the next start (or a live copy) remove.
  MadeRecord rec = newMadeRecord(kMadeCreate);
  rec.name = name;
  std::string made;
  auto created = core_.db->CreateServerWithFolder(
      s,
      [&](int64_t id) -> Result<std::string> {
        const std::string folder = newServerFolder(core_.cfg.ServersDir, id, name, true);
        rec.id = id;
        rec.target = folder;
        if (auto w = writeMadeRecord(core_.cfg, rec); !w) return fail(w.error());
        const bool serversThere = files::isDir(core_.cfg.ServersDir);
        if (auto m = files::makeDirs(folder, 0755); !m) return fail(m.error());
        made = folder;
        // The new folder's name, and the servers folder's where it was made here too.
        std::vector<std::string> holders{core_.cfg.ServersDir};
        if (!serversThere) holders.push_back(paths::dirName(paths::clean(core_.cfg.ServersDir)));
        for (const auto& holder : holders) {
          auto dir = files::openFolder(holder);
          if (!dir) return fail(dir.error());
          if (auto st = files::syncFolder(dir->get(), holder); !st) return fail(st.error());
        }
        return folder;
      });
  if (!created && !made.empty()) (void)::rmdir(made.c_str());
  // Committed or not, the record has nothing left to do.
  if (rec.id != 0) (void)dropMadeRecord(core_.cfg, rec);
  if (!created) return fail(created.error());
  (void)core_.db->Log("info", "Server created: " + name, created->ID);
  firewall_.offerFirewall(created->ID);
  return core_.db->GetServer(created->ID);
}

Status Servers::UpdateServer(const Server& server) {
  if (auto g = core_.requireLogin(); !g) return g;
  if (core_.pm->IsRunning(server.ID)) return fail("stop the server before editing it");
  // One running in another copy too: that copy refuses the edit, and so does this one; one that
  // may run there, unknown, as well.
  auto elsewhere = core_.claims.runsElsewhere(server.ID);
  if (!elsewhere) return fail(elsewhere.error());
  if (*elsewhere) return fail(std::string(kRunsElsewhereStopFirst));
  auto stored = core_.db->GetServer(server.ID);
  if (!stored) return fail(stored.error());
  if (auto c = checkServerName(server.Name); !c) return c;
  if (auto c = checkServerNumbers(server.Port, server.MaxPlayers); !c) return c;
  Server s = server;
  s.Directory = stored->Directory;  // the folder is never moved by an edit
  return core_.db->UpdateServer(s);
}

Status Servers::DeleteServer(int64_t id, bool deleteFiles) {
  if (auto g = core_.requireLogin(); !g) return g;
  // Held for the whole removal: no start can begin in a folder whose record is going, nor work
  // on a server whose folder overlaps it, and a start under way counts as running.
  auto claimed = core_.claimServer(id, ServerClaims::Kind::Delete);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal("stop the server before deleting it"));
  if (core_.pm->IsRunning(id)) return fail("stop the server before deleting it");
  const Server* server = &claimed->server;
  // Decided before anything is removed: the files of another server inside never go with it.
  const FilesToDelete toDelete = deleteFiles ? filesToDelete(*server) : FilesToDelete{};
  if (!toDelete.refusal.empty()) return fail(toDelete.refusal);
  // What waits for the folder would be put back into nothing, or its files left behind. Opened
  // once: what is set aside must be this folder, not one found under its name later (a disk's bare
  // mount point once the disk is gone).
  const auto notThere = [&] {
    return fail(FolderOpener::notThere(server->Directory).message + ", or delete the server and keep its files");
  };
  files::Fd folder;  // held open, so that its inode names no other folder meanwhile
  std::optional<struct stat> held;
  if (!toDelete.rel.empty()) {
    struct stat st{};
    if (auto opened = core_.folders.open(*server, false); opened && ::fstat(opened->get(), &st) == 0) {
      folder = std::move(*opened);
      held = st;
    } else if (::lstat(paths::join(core_.cfg.ServersDir, toDelete.rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      held = st;  // a link standing for the folder goes itself, never what it leads to
    } else {
      return notThere();
    }
  }
  const int upnpPort = connect_.mappedPort(id);
  crashes_->cancelPending(id);

  // The folder is taken out of reach in one step before any record goes, and removed only once the
  // records' deletion is on the disk: after a cut the server is whole and listed, or not listed and
  // its files on their way out (finished at the next start), never half of it offered for a backup.
  // The removal runs beneath the servers folder, so no symlink on the way leads out.
  const auto drop = [&]() -> Status {
    if (held) {
      auto servers = files::openFolder(core_.cfg.ServersDir);
      if (!servers || !setAsideIs(servers->get(), id, *held)) return notThere();
    }
    return dropRecords(*server);
  };
  if (auto d = toDelete.rel.empty() ? drop()
                                    : deleteWithRecord(core_, kDeleteServer, id, core_.cfg.ServersDir, toDelete.rel, drop);
      !d)
    return d;
  // The router would otherwise forward the port to this computer with no end.
  if (upnpPort != 0)
    core_.spawnTask([upnpPort](std::stop_token) { (void)netconnect::Unforward(static_cast<uint16_t>(upnpPort)); });

  (void)core_.db->Log("info", "Server deleted: " + server->Name, 0);
  return ok();
}

// The server's rows and what hangs off them (players, samples, mod data) go in one transaction,
// so a failure or a cut leaves it listed with all it had; then its firewall rule. Cut work in its
// folder stays with the folder.
Status Servers::dropRecords(const Server& server) {
  const int64_t id = server.ID;
  const std::string fwRule = core_.db->GetSettingDefault(database::serverKey(id, "fw_rule"), "");
  if (auto d = core_.db->DeleteServerAndHistory(id, Mods::modDataKeys(id)); !d) return d;
  if (!fwRule.empty())
    core_.spawnTask([this, id, fwRule](std::stop_token) { firewall_.removeFirewall(id, fwRule); });
  return ok();
}

// Only a folder of the servers folder's own, where Mavol makes them, is Mavol's to remove; one
// imported in place stays, wherever it lies. A folder that holds another server's folder (one
// imported in place from inside it, say) is not removed at all.
Servers::FilesToDelete Servers::filesToDelete(const Server& server) {
  const std::string servers = paths::clean(core_.cfg.ServersDir);
  const std::string dir = paths::clean(server.Directory);
  if (trimAscii(server.Directory).empty() || !paths::isStrictlyInside(servers, dir) ||
      paths::dirName(dir) != servers)
    return {};
  auto list = core_.db->ListServers();
  if (!list) return {"", "cannot check the other servers' folders: " + list.error().message};
  const files::FolderChain chain = files::folderChain(dir);
  for (const auto& other : *list) {
    if (other.ID == server.ID || trimAscii(other.Directory).empty()) continue;
    const auto how = files::folderOverlap(chain, files::folderChain(other.Directory));
    if (how == files::FolderOverlap::Holds || how == files::FolderOverlap::Same)
      return {"", fmt::format("This server's folder holds the folder of your Mavol server \"{}\": delete that "
                              "server first, or delete this one without its files",
                              other.Name)};
  }
  return {dir.substr(servers.size() + 1), ""};
}

Result<Json> Servers::CheckDeleteServer(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto server = core_.db->GetServer(id);
  if (!server) return fail(server.error());
  const FilesToDelete toDelete = filesToDelete(*server);
  const bool stays = toDelete.rel.empty() && toDelete.refusal.empty() && !trimAscii(server->Directory).empty();
  return Json{{"refusal", toDelete.refusal}, {"keepsFolder", stays ? paths::clean(server->Directory) : ""}};
}

Status Servers::StartServer(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return g;
  crashes_->forgetCrashes(id);
  if (auto st = startServer(id); !st) return st;
  core_.spawnTask([this, id](std::stop_token) { firewall_.offerFirewall(id); });
  return ok();
}

Status Servers::startServer(int64_t id) {
  // An update job replacing the files starts the server itself when it is done.
  if (autoUpdates_->startsBlocked(id)) return fail(std::string(kUpdateInProgress));
  // One start of a server at a time: a second one is refused at once rather than queued, since
  // once the first succeeds it would be refused anyway, and waiting would hold its caller for the
  // whole pre-start update.
  // The claim also keeps backups and snapshots away while the pre-start work writes the files.
  auto claimed = core_.claimServer(id, ServerClaims::Kind::Start);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal("server is already running"));
  // The pre-start work writes into the server folder, so it never runs under a running server.
  if (core_.pm->IsRunning(id)) return fail("server is already running");
  const Server* server = &claimed->server;
  // Held from here until the process exits, so that the other copies of the program see it
  // running (the start claim lets it be taken; one held by another copy refuses it).
  auto running = core_.claims.running(*server);
  if (!running) return fail(running.refusal("server is already running"));

  auto game = core_.db->GetGame(server->GameID);
  if (!game) return fail("this server's game definition is missing");
  if (trimAscii(game->ExecutableLinux).empty() && trimAscii(game->ExecutableWin).empty())
    return fail(fmt::format("game {} has no executable configured", quote(game->Name)));
  if (game->Slug == "minecraft-java")
    if (auto j = checkJavaRuntime(); !j) return j;
  // Opened once and checked: the child runs in this very folder, never in one found at the path
  // later (an unmounted disk's bare mount point).
  if (trimAscii(server->Directory).empty()) return fail("server has no directory configured");
  auto folder = core_.folders.open(*server, false);
  if (!folder && folder.error().is(ErrorKind::NotFound)) return fail("server directory not found: " + server->Directory);
  if (!folder) return fail(folder.error());
  if (installsWithSteamCMD(*game))
    if (auto u = install_.updateBeforeStart(*server, *game); !u) return u;
  const int at = folder->get();
  if (auto st = gameSettings_.applyGameSettings(*server, *game, at); !st) return st;
  // The pre-start work is done in the folder opened here; it counts only while the path still
  // names that folder.
  return core_.pm->Start(*server, *game, std::make_shared<ServerClaims::Claim>(std::move(running)),
                         {at, [&] { return core_.folders.stillAt(*server, at); }});
}

Status Servers::checkJavaRuntime() {
  if (onSearchPath("java")) return ok();
  const char* env = std::getenv("JAVA_HOME");
  const std::string home(trimAscii(env ? env : ""));
  if (!home.empty() && (files::exists(paths::join(home, "bin", "java.exe")) ||
                        files::exists(paths::join(home, "bin", "java"))))
    return fail(fmt::format(
        "Java is installed at JAVA_HOME ({}) but isn't on the system PATH — add its bin folder to "
        "PATH (or reinstall Java with the \"add to PATH\" option), then start the server again",
        home));
  return fail(
      "Minecraft: Java Edition needs a Java runtime to run, but none was found. Install Java (JRE "
      "17 or newer, e.g. Adoptium Temurin) with the \"add to PATH\" option, then start the server "
      "again");
}

Status Servers::StopServer(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return g;
  if (core_.pm->IsRunning(id)) return core_.pm->Stop(id);
  // Stopping a crashed server that waits for its restart cancels the restart.
  if (cancelCrashRestart(id)) return ok();
  auto elsewhere = core_.claims.runsElsewhere(id);
  if (!elsewhere) return fail(elsewhere.error());
  if (*elsewhere) return fail(std::string(kRunsElsewhereStop));
  return core_.pm->Stop(id);
}

bool Servers::cancelCrashRestart(int64_t id) {
  // Also the restart an update job was to make when it ends.
  const bool pending = crashes_->cancelPending(id);
  if (!autoUpdates_->dropRestart(id) && !pending) return false;
  (void)core_.db->Log("info", "Crash auto-restart cancelled", id);
  return true;
}

Status Servers::RestartServer(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return g;
  return restartServer(id);
}

Status Servers::restartServer(int64_t id) {
  if (!core_.pm->IsRunning(id)) {
    auto elsewhere = core_.claims.runsElsewhere(id);
    if (!elsewhere) return fail(elsewhere.error());
    if (*elsewhere) return fail(std::string(kRunsElsewhereRestart));
    return startServer(id);
  }
  if (auto st = core_.pm->Stop(id); !st) return st;
  (void)core_.db->AddServerEvent(id, unixSeconds(core_.clock->now()), "restart", "");

  Sleeper* wait = core_.sleeper;
  core_.spawnTask([this, id, wait](std::stop_token stop) {
    for (int check = 0; check < 60; ++check) {
      if (!core_.pm->IsRunning(id)) {
        if (wait->sleepFor(1s, stop)) (void)startServer(id);
        return;
      }
      if (!wait->sleepFor(500ms, stop)) return;
    }
  });
  return ok();
}

void Servers::startAutoStartServers() {
  auto servers = core_.db->ListServers();
  if (!servers) return;
  for (const auto& s : *servers) {
    if (!s.AutoStart) continue;
    core_.spawnTask([this, id = s.ID, name = s.Name](std::stop_token stop) {
      core_.cutWork.awaitPutBack(id, stop);  // started on a whole folder
      if (auto st = startServer(id); !st)
        (void)core_.db->Log("error",
                      fmt::format("Couldn't start {} automatically: {}", name, st.error().message), id);
    });
  }
}

Json Servers::GetServerConsole(int64_t id) {
  if (!core_.requireLogin()) return nullptr;
  Json out = Json::array();
  for (const auto& line : core_.pm->Console(id, 0)) out.push_back(process::toJson(line));
  return out;
}

void Servers::registerOps(Registry& reg) {
  reg.add("GetServers", [this] { return GetServers(); });
  reg.add("GetServer", [this](int64_t id) { return GetServer(id); });
  reg.add("CreateServer", [this](const NewServerInput& in) { return CreateServer(in); });
  reg.add("UpdateServer", [this](const Server& s) { return UpdateServer(s); });
  reg.add("DeleteServer",
          [this](int64_t id, bool deleteFiles) { return DeleteServer(id, deleteFiles); });
  reg.add("CheckDeleteServer", [this](int64_t id) { return CheckDeleteServer(id); });
  reg.add("StartServer", [this](int64_t id) { return StartServer(id); });
  reg.add("StopServer", [this](int64_t id) { return StopServer(id); });
  reg.add("RestartServer", [this](int64_t id) { return RestartServer(id); });
  reg.add("GetServerConsole", [this](int64_t id) { return GetServerConsole(id); });
}

void Servers::finishCutDeletes() {
  app::finishCutDeletes(core_, [this](const Server& server) { return bool(dropRecords(server)); });
}

void Servers::repairServerStatuses() {
  auto servers = core_.db->ListServers();
  if (!servers) return;
  for (const auto& s : *servers) {
    if (s.Status == "stopped") continue;
    (void)core_.db->SetServerStatus(s.ID, "stopped");
    (void)core_.db->SetServerPlayers(s.ID, 0);
  }
}

}  // namespace mavol::app
