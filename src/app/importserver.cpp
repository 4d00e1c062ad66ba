// Adopting a game server that already exists on the computer: its folder picked, scanned
// (detection, its own config, the servers Mavol already manages) and imported where it is, or
// copied or moved into the servers folder.

#include "app/servers.hpp"
#include "app/importserver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/deletes.hpp"
#include "app/made_records.hpp"
#include "app/firewallrules.hpp"
#include "app/install.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "database/db.hpp"
#include "importer/transfer.hpp"
#include "process/zomboid.hpp"

namespace mavol::app {

namespace {

using database::Server;

constexpr std::string_view kStagingPrefix = ".import-";

// Where an import's copy is made in the servers folder before it is renamed into place.
std::string importStaging(const std::string& serversDir, int64_t serverId) {
  return paths::join(serversDir, importStagingName(serverId));
}

// The identity of a folder and of the folder holding it, as the record of a move keeps them.
std::pair<std::string, std::string> folderAndParent(const std::string& folder) {
  auto identity = [](const std::string& path) {
    auto fd = files::openFolder(path);
    auto id = fd ? files::folderIdentity(fd->get(), path) : Result<files::FolderIdentity>(fail("not there"));
    return id ? files::identityText(*id) : std::string();
  };
  return {identity(folder), identity(paths::dirName(folder))};
}

Json list(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

std::string modeWord(std::string_view mode) {
  if (mode == "copy") return "copied";
  if (mode == "move") return "moved";
  return "in place";
}

std::string managedText(const std::string& name) {
  return fmt::format("Mavol already manages this folder as \"{}\".", name);
}

std::optional<std::pair<dev_t, ino_t>> folderId(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Why the folder may not be imported because of Mavol's data folder, or "": it may be neither
// the data folder, nor a folder above it (its backups would archive the key file and the
// database), nor a folder inside it other than one inside the servers folder.
std::string dataFolderOverlap(const std::string& folder, const std::string& data,
                              const std::string& servers) {
  using files::FolderOverlap;
  const auto toData = files::folderOverlap(folder, data);
  if (toData == FolderOverlap::Same || toData == FolderOverlap::Holds)
    return "That folder holds Mavol's own data folder.";
  const std::string inside = "That folder is inside Mavol's own data folder.";
  const auto toServers = files::folderOverlap(folder, servers);
  if (toServers == FolderOverlap::Same) return inside;
  if (toData == FolderOverlap::None) {
    // A bind mount of one of its folders (backups, say) elsewhere is that folder too, though no
    // path leads from it up to the data folder.
    auto dir = files::openFolder(data);
    auto names = dir ? files::folderNames(dir->release(), data) : Result<std::vector<std::string>>(std::vector<std::string>{});
    for (const auto& name : names.value_or(std::vector<std::string>{}))
      if (files::isDir(paths::join(data, name)) && files::folderOverlap(folder, paths::join(data, name)) == FolderOverlap::Same)
        return inside;
    return "";
  }
  // Inside both: the nearer of the two above it decides.
  const bool inServers = toServers == FolderOverlap::Inside &&
                         files::folderOverlap(servers, data) != FolderOverlap::Holds;
  return inServers ? "" : inside;
}

// Why the folder may not be imported because its path inside the data folder passes through a
// name Mavol keeps for its own work there (set-asides, staging and import folders): such a folder
// is Mavol's to remove, never a server's. "" when none.
std::string reservedName(const std::string& folder, const std::string& data) {
  char real[PATH_MAX], dataReal[PATH_MAX];
  if (!::realpath(folder.c_str(), real) || !::realpath(data.c_str(), dataReal)) return "";
  const std::string path = real, root = dataReal;
  if (!paths::isStrictlyInside(root, path)) return "";
  for (const auto& step : split(path.substr(root.size() + 1), "/"))
    if (step.starts_with(".mavol-") || step.starts_with(kStagingPrefix))
      return fmt::format("The name \"{}\" is one Mavol keeps for its own work in its folders, so it can't import "
                         "this folder. Rename the folder, then try again.",
                         step);
  return "";
}

}  // namespace

std::vector<std::string> notAServerFolder(Core& core, const std::string& folder, int64_t self) {
  std::vector<std::string> why;
  if (auto servers = core.db->ListServers())
    for (const auto& s : *servers)
      if (s.ID != self && !s.Directory.empty() &&
          (files::folderOverlap(folder, s.Directory) == files::FolderOverlap::Same ||
           equalFoldAscii(paths::clean(s.Directory), paths::clean(folder))))
        why.push_back(managedText(s.Name));
  if (auto overlap = dataFolderOverlap(folder, core.cfg.DataDir, core.cfg.ServersDir); !overlap.empty())
    why.push_back(overlap);
  if (auto reserved = reservedName(folder, core.cfg.DataDir); !reserved.empty()) why.push_back(reserved);
  return why;
}

// Why the folder may not be moved: a managed server's folder lies inside it or holds it, and
// would lose its files (the same folder is refused by the scan). "" when none.
std::string Imports::moveOverlap(const std::string& folder) {
  auto servers = core_.db->ListServers();
  if (!servers) return "";
  for (const auto& s : *servers) {
    if (trimAscii(s.Directory).empty()) continue;
    switch (files::folderOverlap(folder, s.Directory)) {
      case files::FolderOverlap::Holds:
        return fmt::format(
            "This folder holds the folder of your Mavol server \"{}\", so moving it would take that "
            "server's files away. Import it in place or as a copy.",
            s.Name);
      case files::FolderOverlap::Inside:
        return fmt::format(
            "This folder is inside the folder of your Mavol server \"{}\", so moving it would take files "
            "from that server. Import it in place or as a copy.",
            s.Name);
      default: break;
    }
  }
  return "";
}

Json toJson(const ImportScan& s) {
  Json candidates = nullptr;
  for (const auto& c : s.Candidates) candidates.push_back(importer::toJson(c));
  return Json{{"path", s.Path},           {"candidates", candidates}, {"gameId", s.GameID},
              {"found", importer::toJson(s.Found)}, {"name", s.Name}, {"port", s.Port},
              {"maxPlayers", s.MaxPlayers}, {"sizeBytes", s.SizeBytes},
              {"warnings", list(s.Warnings)}, {"errors", list(s.Errors)}};
}

Result<ImportInput> ImportInput::fromJson(const Json& j) {
  if (!j.is_object()) return fail("must be an object");
  ImportInput in;
  for (auto st : {readMember(j, "path", in.Path), readMember(j, "gameId", in.GameID),
                  readMember(j, "name", in.Name), readMember(j, "port", in.Port),
                  readMember(j, "maxPlayers", in.MaxPlayers), readMember(j, "mode", in.Mode)})
    if (!st) return fail(st.error());
  return in;
}

Result<std::string> Imports::PickServerFolder() {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  return core_.chooseFolder("Choose the existing server folder");
}

Result<ImportScan> Imports::ScanImportFolder(const std::string& path, int64_t gameId) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  std::lock_guard lock(importMu_);
  return scanImport(path, gameId);
}

Result<ImportScan> Imports::scanImport(const std::string& folder, int64_t gameId) {
  ImportScan scan;
  scan.Path = paths::clean(trimAscii(folder));
  if (!files::isDir(scan.Path)) return fail("that folder doesn't exist");

  auto games = core_.db->ListGames();
  if (!games) return fail(games.error());
  scan.Candidates = importer::Detect(scan.Path, *games);
  if (gameId == 0 && !scan.Candidates.empty()) {
    gameId = scan.Candidates[0].GameID;
    if (scan.Candidates.size() > 1 && scan.Candidates[1].Score == scan.Candidates[0].Score)
      scan.Warnings.push_back("This folder looks like more than one game. Check the game below is right.");
  }
  if (gameId == 0) {
    scan.Errors.push_back(
        "Mavol couldn't recognise a supported game server in this folder. Choose the folder that "
        "contains the server's executable, or pick the game by hand.");
    return scan;
  }
  auto game = std::find_if(games->begin(), games->end(), [&](const auto& g) { return g.ID == gameId; });
  if (game == games->end()) return fail("please choose a valid game");
  scan.GameID = gameId;
  if (std::none_of(scan.Candidates.begin(), scan.Candidates.end(),
                   [&](const auto& c) { return c.GameID == gameId; }))
    scan.Warnings.push_back(
        installWay(*game) == "manual"
            ? "Mavol didn't find " + game->Name +
                  "'s server files here, so it may not start. Mavol can't download them for this game: "
                  "put the game's server files in the folder before you start it."
            : "Mavol didn't find " + game->Name +
                  "'s server files here, so it may not start. Use Install files / Verify files after "
                  "importing to download them.");

  scan.Found = importer::ReadConfig(scan.Path, *game);
  scan.Warnings.insert(scan.Warnings.end(), scan.Found.Warnings.begin(), scan.Found.Warnings.end());
  scan.Name = scan.Found.Name.empty() ? paths::baseName(scan.Path) : scan.Found.Name;
  scan.Port = scan.Found.Port;
  if (scan.Port == 0) {
    scan.Port = game->DefaultPort;
    scan.Warnings.push_back(fmt::format(
        "Mavol couldn't find the port in this server's config, so it will use {}'s default port {}.",
        game->Name, game->DefaultPort));
  }
  scan.MaxPlayers = scan.Found.MaxPlayers;

  if (auto why = importer::UnsafeFolder(scan.Path); !why.empty())
    scan.Errors.push_back("Can't use this folder: " + why + ".");
  const auto mavols = notAServerFolder(core_, scan.Path, 0);
  scan.Errors.insert(scan.Errors.end(), mavols.begin(), mavols.end());
  if (auto servers = core_.db->ListServers()) {
    for (const auto& s : *servers) {
      if (!s.Directory.empty()) {
        const auto overlap = files::folderOverlap(scan.Path, s.Directory);
        if (overlap == files::FolderOverlap::Inside)
          scan.Warnings.push_back(fmt::format(
              "This folder is inside the folder of your Mavol server \"{}\", so that server's backups "
              "and restores also take in this server's files.",
              s.Name));
        else if (overlap == files::FolderOverlap::Holds)
          scan.Warnings.push_back(fmt::format(
              "This folder holds the folder of your Mavol server \"{}\", so this server's backups and "
              "restores also take in that server's files.",
              s.Name));
      }
      if (s.Port != 0 && s.Port == scan.Port)
        scan.Warnings.push_back(fmt::format(
            "Port {} is also used by your Mavol server \"{}\", so the two can't run at the same "
            "time. Change the port after importing.",
            scan.Port, s.Name));
    }
  }
  if (auto id = folderId(scan.Path))
    if (auto it = inFlight_.find(*id); it != inFlight_.end()) scan.Errors.push_back(managedText(it->second));

  scan.SizeBytes = importer::importDirSize(scan.Path, kImportSizeLimit);
  return scan;
}

Result<bool> Imports::transferFolder(const std::string& source, const std::string& target, bool move,
                                 int64_t serverId) {
  importer::TransferHooks hooks;
  hooks.progress = [&](int64_t files) { core_.emit("import:progress", Json{{"serverId", serverId}, {"files", files}}); };
  hooks.rename = importFaults.rename;
  hooks.staging = importStaging(paths::dirName(target), serverId);
  auto t = importer::transferFolder(source, target, move, hooks);
  if (!t) return fail(t.error());
  if (t->special > 0)
    (void)core_.db->Log("warn", fmt::format("Import: skipped {} special file(s)", t->special), serverId);
  return t->renamed;
}

Result<Server> Imports::ImportServer(const ImportInput& input) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  std::unique_lock lock(importMu_);
  auto scan = scanImport(input.Path, input.GameID);
  if (!scan) return fail(scan.error());
  if (!scan->Errors.empty()) return fail(scan->Errors.front());
  auto game = core_.db->GetGame(scan->GameID);
  if (!game) return fail("please choose a valid game");

  std::string name(utf8::trim(input.Name));
  if (name.empty()) name = scan->Name;
  const int64_t port = input.Port >= 1 && input.Port <= 65535 ? input.Port : scan->Port;
  const int64_t players = input.MaxPlayers >= 1 ? input.MaxPlayers : scan->MaxPlayers;
  const std::string mode = input.Mode.empty() ? "inplace" : input.Mode;
  if (mode != "inplace" && mode != "copy" && mode != "move")
    return fail("unknown import mode " + quote(input.Mode));
  if (auto c = checkServerName(name); !c) return fail(c.error());
  if (auto c = checkServerNumbers(port, players); !c) return fail(c.error());
  const auto source = folderId(scan->Path);
  if (!source) return fail("that folder doesn't exist");
  if (mode == "move")
    if (auto why = moveOverlap(scan->Path); !why.empty()) return fail(why);

  Server s;
  s.Name = name;
  s.GameID = game->ID;
  s.Port = port;
  s.MaxPlayers = players;

  // A copy or move gives the lock up for its transfer; until the import is done its source stays
  // in flight, which the scans of other imports find.
  struct InFlight {
    Imports& self;
    std::pair<dev_t, ino_t> id;
    InFlight(Imports& s, std::pair<dev_t, ino_t> i, const std::string& name) : self(s), id(i) {
      self.inFlight_.emplace(id, name);
    }
    ~InFlight() {
      std::lock_guard relock(self.importMu_);
      self.inFlight_.erase(id);
    }
  };
  std::optional<InFlight> inFlight;
  // A copy reads its source whole and a move takes it away: the claim on the source keeps the
  // work of servers whose folders overlap it from meeting the transfer. A folder imported in place
  // is claimed as a copy's source is until its record holds it, so that a delete with files or a
  // restore of a server holding it cannot take it away meanwhile (once stored, the record itself
  // keeps it from an outer server's delete).
  std::optional<ServerClaims::Claim> sourceClaim;

  if (mode == "inplace") {
    // Stored by its real path: reached through a link, the folder stays where it lies for every
    // later comparison with other servers' folders, the link there or not.
    char real[PATH_MAX];
    if (!::realpath(scan->Path.c_str(), real) || folderId(real) != source) return fail("that folder doesn't exist");
    Server at = s;
    at.ID = -static_cast<int64_t>(arc4random() & 0x7fffffff) - 1;  // no row yet: an id no server has
    at.Directory = real;
    // Cut work left in the folder is put back first: it is the folder's, whatever server had it.
    auto claim = core_.claimFolderUnchecked(at, ServerClaims::Kind::ImportCopy);
    if (!claim.granted()) return fail(claim.refusal());
    sourceClaim.emplace(std::move(*claim.claim));
    // Work that came first may have removed or replaced the folder since the scan.
    if (folderId(real) != source) return fail("that folder doesn't exist");
    if (importFaults.beforeStoreFolder)
      if (auto st = importFaults.beforeStoreFolder(0); !st) return fail(st.error());
    // The record and its folder in one commit, then the folder's identity, by which later work
    // knows it is still there.
    s.Directory = real;
    auto created = core_.db->CreateServer(s);
    if (!created) return fail(created.error());
    if (auto known = core_.inPlace.record(created->ID, real); !known) {
      (void)core_.db->DeleteServer(created->ID);
      return fail(known.error());
    }
    sourceClaim.reset();
    lock.unlock();
    finishImport(*created, *scan, mode);
    return core_.db->GetServer(created->ID);
  }

  // The record of the import is on the disk before the row it names is committed, so whatever a
  // cut leaves of the transfer, the next start (or a live copy, once this one has ended) undoes
  // it; the row carries its token.
  MadeRecord rec = newMadeRecord(kMadeImport);
  rec.name = name;
  rec.mode = mode;
  rec.source = scan->Path;
  std::tie(rec.sourceFolder, rec.sourceParent) = folderAndParent(scan->Path);
  if (mode == "move" && (rec.sourceFolder.empty() || rec.sourceParent.empty())) return fail("that folder doesn't exist");
  // The row keeps only the token's digest, and for a move where its source was: the undo puts a
  // moved folder back only there.
  database::MadeBy madeBy{.digest = madeDigest(rec)};
  if (mode == "move") madeBy = {madeBy.digest, scan->Path, rec.sourceFolder, rec.sourceParent};
  auto created = core_.db->CreateServerWithFolder(
      s,
      [&](int64_t newId) -> Result<std::string> {
        rec.id = newId;
        rec.target = newServerFolder(core_.cfg.ServersDir, newId, name, false);
        if (auto w = writeMadeRecord(core_.cfg, rec); !w) return fail(w.error());
        return std::string();  // the folder is stored once the files are in it
      },
      madeBy);
  if (!created) {
    if (rec.id != 0) (void)dropMadeRecord(core_.cfg, rec);
    return fail(created.error());
  }
  const int64_t id = created->ID;
  const std::string& folder = rec.target;
  // The page shows the server as being imported until the import is whole or undone.
  core_.emit("server:cutwork", importingJson(id));
  struct Shown {
    Core& core;
    int64_t id;
    ~Shown() { core.emit("server:cutwork", importingJson(id, true)); }
  } shown{core_, id};
  // Undone, so no record is left without its folder and the source of a move is never lost.
  bool placed = false;  // whether what stands at the target is this import's
  auto undo = [&](const Error& e) -> Result<Server> {
    if (undoImport(core_, rec, placed)) (void)dropMadeRecord(core_.cfg, rec);
    return fail(e);
  };

  Server from = *created;
  from.Directory = scan->Path;
  auto claim =
      core_.claimFolderUnchecked(from, mode == "move" ? ServerClaims::Kind::ImportMove : ServerClaims::Kind::ImportCopy);
  if (!claim.granted()) return undo(Error(claim.refusal()));
  sourceClaim.emplace(std::move(*claim.claim));
  inFlight.emplace(*this, *source, name);
  lock.unlock();
  // What the copy must hold, taken before it begins; a move's also tells what was written to its
  // source since.
  auto plan = importer::planCopy(scan->Path, mode == "move");
  if (!plan) return undo(plan.error().wrap("copy failed"));
  auto moved = transferFolder(scan->Path, folder, mode == "move", id);
  if (!moved) return undo(moved.error());
  const bool renamed = *moved;
  placed = renamed;

  // A copy is renamed into place only once it is checked whole and the record holds its folder.
  const std::string staging = importStaging(core_.cfg.ServersDir, id);
  created->Directory = folder;
  Status stored = importFaults.beforeStoreFolder ? importFaults.beforeStoreFolder(id) : ok();
  if (stored && !renamed)
    if (auto whole = importer::checkCopy(staging, *plan, folder); !whole) stored = fail(whole.error().wrap("copy failed"));
  if (stored) stored = core_.db->UpdateServer(*created);
  if (stored && !renamed) {
    if (auto dir = files::openFolder(core_.cfg.ServersDir); !dir)
      stored = fail(dir.error());
    else if (auto r = files::renameToFree(dir->get(), paths::baseName(staging), paths::baseName(folder), folder); !r)
      stored = fail(r.error().wrap("copy failed"));
    else
      placed = true;
  }
  // The folder's name is on the disk before the import answers.
  if (stored) {
    auto dir = files::openFolder(core_.cfg.ServersDir);
    stored = dir ? files::syncFolder(dir->get(), core_.cfg.ServersDir) : Status(fail(dir.error()));
  }
  // Whole from here on: the record of the import goes before the source of a move may. A move that
  // had to copy is whole only once its source is found as it was copied, set aside for removal.
  // Once the row's digest is cleared no record can undo the server; the record then only goes.
  const bool copiedMove = mode == "move" && !renamed;
  auto whole = [&]() -> Status {
    if (auto st = core_.db->ServerMadeWhole(id, madeBy.digest); !st) return st;
    if (auto st = dropMadeRecord(core_.cfg, rec); !st)
      (void)core_.db->Log("warn", "Import: couldn't remove the record of the finished import: " + st.error().message,
                          id);
    return ok();
  };
  std::optional<Error> sourceLeft;
  if (stored && !copiedMove) stored = whole();
  if (stored && copiedMove) {
    auto records = deleteRecords(core_.cfg);
    stored = importer::removeMovedSource(records, id, scan->Path, *plan, whole, sourceLeft);
  }
  if (!stored) return undo(stored.error());
  if (sourceLeft)
    (void)core_.db->Log("warn",
                        "Import: copied the files, but couldn't remove the old folder " + scan->Path + ": " +
                            sourceLeft->message,
                        id);
  finishImport(*created, *scan, mode);
  return core_.db->GetServer(id);
}

void Imports::finishImport(const Server& server, const ImportScan& scan, const std::string& mode) {
  const int64_t id = server.ID;
  const std::string& name = server.Name;
  std::vector<std::string> warnings = scan.Warnings;
  if (scan.Found.HasRCONPass) {
    // It would go into an ini line and a launch argument.
    if (process::hasControlChars(scan.Found.RCONPassword))
      warnings.push_back(
          "The RCON password found holds line breaks or control characters, so Mavol didn't store "
          "it. Set one in Settings.");
    else
      (void)core_.setSecret(database::serverKey(id, "rcon_password"), scan.Found.RCONPassword);
  }
  (void)core_.db->Log("info", fmt::format("Server imported ({}): {} from {}", modeWord(mode), name, scan.Path), id);
  for (const auto& w : warnings) (void)core_.db->Log("warn", "Import: " + w, id);
  firewall_.offerFirewall(id);
}

// Start-up, alone on the data folder: every import and create record left belongs to work a cut
// ended. The sources of copied moves a cut left set aside are finished first, while the records
// still tell which imports are to be undone.
void Imports::removeUnfinishedImports(bool kernelAlone) {
  (void)finishMovedSources(core_);
  settleMadeRecords(core_, kernelAlone ? MadeSettle::AloneOnKernel : MadeSettle::Alone);
  clearWholeDigests(core_);
}

void Imports::settleEndedCopies() {
  std::lock_guard lock(settleMu_);
  settleMadeRecords(core_, MadeSettle::EndedCopies, &failedSettles_);
}

Status Imports::EndServerImport(int64_t serverId) {
  if (auto g = core_.requireAdmin(); !g) return g;
  std::lock_guard lock(settleMu_);
  return endImport(core_, serverId);
}

void Imports::startWatching() {
  core_.spawnTask([this](std::stop_token stop) {
    while (sleeper->sleepFor(kWatchPeriod, stop)) settleEndedCopies();
  });
}

void Imports::registerOps(Registry& reg) {
  reg.add("PickServerFolder", [this] { return PickServerFolder(); });
  reg.add("ScanImportFolder", [this](const std::string& path, int64_t gameId) {
    return ScanImportFolder(path, gameId);
  });
  reg.add("ImportServer", [this](const ImportInput& in) { return ImportServer(in); });
  reg.add("EndServerImport", [this](int64_t serverId) { return EndServerImport(serverId); });
}

}  // namespace mavol::app
