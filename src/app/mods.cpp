// The mod manager: Steam Workshop items downloaded through SteamCMD into the server folder's
// mavol_mods, recorded as mod rows, and removed again.

#include <algorithm>

#include <fmt/format.h>

#include "app/gamesettings.hpp"
#include "app/mods.hpp"
#include "app/notify.hpp"
#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "steamcmd/steamcmd.hpp"

namespace mavol::app {

namespace {

constexpr std::string_view kModsFolder = "mavol_mods";

// SteamCMD's progress is not shown anywhere: the call simply blocks until the download ends.
void discardLine(const std::string&) {}

}  // namespace

Result<std::vector<database::Mod>> Mods::GetMods(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return core_.db->ListMods(serverId);
}

Result<database::Mod> Mods::InstallWorkshopMod(int64_t serverId, const std::string& itemId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  const std::string id(trimAscii(itemId));
  if (id.empty()) return fail("enter a Steam Workshop item ID");
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("a Steam Workshop item ID is numbers only");
  auto sg = core_.serverGame(serverId);
  if (!sg) return fail(sg.error());
  const auto& [server, game] = *sg;
  if (game.SteamAppID.empty())
    return fail(fmt::format("{} has no Steam app ID, so it can't use Workshop content", game.Name));
  if (trimAscii(server.Directory).empty()) return fail("this server has no folder");

  if (auto st = steamcmd::Ensure(core_.cfg.SteamCMDDir, discardLine); !st) return fail(st.error());
  auto downloaded = steamcmd::DownloadWorkshopItem(core_.cfg.SteamCMDDir, game.SteamAppID, id, discardLine);
  if (!downloaded) return fail(downloaded.error());

  // Held until the row is stored: a restore, install or deletion of the server (or of one whose
  // folder overlaps it) under way refuses the copy, and none begins before it is done.
  auto claimed = core_.claimServer(serverId, ServerClaims::Kind::Change);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal());
  const std::string& folder = claimed->server.Directory;
  // mavol_mods is made (or opened) as a real folder of the server folder, never through a link,
  // and the old copy is removed beneath it, so neither step reaches outside the server.
  auto root = files::openFolder(folder);
  if (!root) return fail(root.error());
  auto mods = archive::makeFolderAt(root->get(), std::string(kModsFolder), std::string(kModsFolder));
  if (!mods) return fail(mods.error());
  (void)files::removeBeneath(mods->get(), id);
  const std::string target = paths::join(folder, kModsFolder, id);
  if (auto copied = archive::copyTree(*downloaded, target); !copied) return fail(copied.error());

  database::Mod row;
  row.ServerID = serverId;
  row.Name = "Workshop item " + id;
  row.Source = "workshop";
  row.WorkshopID = id;
  row.Path = target;
  row.Enabled = true;
  auto created = core_.db->CreateMod(row);
  if (!created) return fail(created.error());
  (void)core_.db->Log("info", "Workshop mod installed: " + id, serverId);
  return created;
}

Status Mods::RemoveMod(int64_t modId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto row = core_.db->GetMod(modId);
  if (!row) return fail(row.error());
  // A row whose server is gone is only deleted.
  auto claimed = core_.claimServer(row->ServerID, ServerClaims::Kind::Change);
  if (claimed && !claimed->granted()) return fail(claimed->refusal());
  // Only a folder strictly inside its server's mavol_mods is ours to remove.
  if (!row->Path.empty())
    if (const auto* server = claimed ? &claimed->server : nullptr; server && !trimAscii(server->Directory).empty()) {
      const std::string mods = paths::join(server->Directory, kModsFolder);
      const std::string path = paths::clean(row->Path);
      if (paths::isStrictlyInside(mods, path))
        if (auto root = files::openFolder(server->Directory))
          (void)files::removeBeneath(root->get(), paths::join(kModsFolder, path.substr(mods.size() + 1)));
    }
  (void)core_.db->Log("info", "Mod removed: " + row->Name, row->ServerID);
  return core_.db->DeleteMod(modId);
}

void Mods::registerOps(Registry& reg) {
  registerUpdateOps(reg);
  reg.add("GetMods", [this](int64_t serverId) { return GetMods(serverId); });
  reg.add("InstallWorkshopMod", [this](int64_t serverId, const std::string& itemId) {
    return InstallWorkshopMod(serverId, itemId);
  });
  reg.add("RemoveMod", [this](int64_t modId) { return RemoveMod(modId); });
}

}  // namespace mavol::app
