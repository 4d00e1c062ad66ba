#pragma once
// Per-server settings the page uses and the one route of every command to a game server.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "rcon/rcon.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class Commands {
 public:
  explicit Commands(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  // Only the options the page uses ("rcon_password", "upnp_mapped"); the password as the mask.
  std::string GetServerSetting(int64_t serverId, const std::string& name);  // "" on any failure
  Status SetServerSetting(int64_t serverId, const std::string& name, const std::string& value);
  Status SendServerCommand(int64_t serverId, const std::string& command);
  // The one route of every command to a game server: RCON or standard input, echoed in the
  // console either way.
  Status sendServerCommand(int64_t serverId, std::string_view command);
  Result<std::string> TestRcon(int64_t serverId, const std::string& password);
  // Deadlines of the RCON exchanges above; tests shorten them.
  rcon::Timeouts rconTimeouts;

 private:
  Core& core_;
};

}  // namespace mavol::app
