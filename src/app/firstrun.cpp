// The launch hooks of the process manager that write into the game's files before a start: the
// first-run files of the home-folder games and Project Zomboid's preparation.

#include <string>

#include "app/firewallrules.hpp"
#include "app/gamesettings.hpp"
#include "database/db.hpp"
#include "process/bootstrap.hpp"
#include "process/manager.hpp"
#include "process/zomboid.hpp"

namespace mavol::app {

void GameSettings::addLaunchHooks(process::Hooks& hooks) {
  hooks.runBootstrap = process::runBootstrap;
  hooks.prepareZomboid = [this](const database::Server& server, const database::Game& game, int folderFd,
                                const std::string& gameFolder) {
    // The server's RCON password goes through the seal; everything else is read as stored.
    auto isPassword = [id = server.ID](const std::string& key) {
      return key == database::serverKey(id, "rcon_password");
    };
    process::ZomboidDB access{
        [this, isPassword](const std::string& key, const std::string& def) {
          if (!isPassword(key)) return core_.db->GetSettingDefault(key, def);
          std::string v = core_.getSecret(key);
          return v.empty() ? def : v;
        },
        [this, isPassword](const std::string& key, const std::string& value) -> Status {
          return isPassword(key) ? core_.setSecret(key, value) : core_.db->SetSetting(key, value);
        }};
    return process::prepareZomboid(access, server, game, folderFd, gameFolder);
  };
}

Result<std::string> GameSettings::settingsFolder(const database::Server& server,
                                        const database::Game& game) {
  if (!process::usesHomeConfig(game.Slug)) return server.Directory;
  auto home = process::homeFolder();
  if (!home) return fail(home.error());
  if (auto st = process::writeFirstRunFiles(*home, server, game); !st) return fail(st.error());
  return process::homeConfigFolder(*home, server, game);
}

}  // namespace mavol::app
