// Per-server settings as the page reads and writes them, and the one route by which every part of
// the program sends a command to a game server: over RCON when the game has it and the server has
// a password, otherwise through the process's standard input.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/rcon.hpp"
#include "common/text.hpp"
#include "database/db.hpp"
#include "process/manager.hpp"
#include "process/players.hpp"
#include "process/zomboid.hpp"
#include "rcon/rcon.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

namespace {

constexpr std::string_view kRconPassword = "rcon_password";

// The options the page reaches through GetServerSetting and SetServerSetting. Every other
// per-server setting (the sealed launch fragments, game settings, crash and mod state) belongs to
// its own feature and must not be read or overwritten from the page.
constexpr std::array<std::string_view, 2> kPageOptions = {kRconPassword, "upnp_mapped"};

bool pageOption(std::string_view name) {
  for (auto o : kPageOptions)
    if (o == name) return true;
  return false;
}

Error unknownOption(std::string_view name) {
  return Error("unknown server setting " + quote(name));
}

std::string rconAddress(int64_t port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace

void Commands::registerOps(Registry& reg) {
  reg.add("GetServerSetting", [this](int64_t id, const std::string& name) {
    return GetServerSetting(id, name);
  });
  reg.add("SetServerSetting",
          [this](int64_t id, const std::string& name, const std::string& value) {
            return SetServerSetting(id, name, value);
          });
  reg.add("SendServerCommand", [this](int64_t id, const std::string& command) {
    return SendServerCommand(id, command);
  });
  reg.add("TestRcon", [this](int64_t id, const std::string& password) {
    return TestRcon(id, password);
  });
}

std::string Commands::GetServerSetting(int64_t serverId, const std::string& name) {
  if (!core_.user() || !pageOption(name)) return "";
  const std::string key = database::serverKey(serverId, name);
  if (name == kRconPassword) return core_.getSecret(key).empty() ? "" : std::string(secretbox::kMask);
  return core_.db->GetSettingDefault(key, "");
}

Status Commands::SetServerSetting(int64_t serverId, const std::string& name, const std::string& value) {
  if (auto g = core_.requireLogin(); !g) return g;
  if (!pageOption(name)) return fail(unknownOption(name));
  // A setting of no server would never be read, nor removed with its server.
  if (auto s = core_.db->GetServer(serverId); !s) return fail(s.error());
  const std::string key = database::serverKey(serverId, name);
  if (name == kRconPassword) {
    // The page sends the mask back when the field was left alone.
    if (value == secretbox::kMask) return ok();
    // It goes into an ini line and a launch argument (Project Zomboid).
    if (process::hasControlChars(value))
      return fail("the RCON password can't contain line breaks or control characters");
    return core_.setSecret(key, value);
  }
  return core_.db->SetSetting(key, value);
}

Status Commands::SendServerCommand(int64_t serverId, const std::string& command) {
  if (auto g = core_.requireLogin(); !g) return g;
  return sendServerCommand(serverId, command);
}

Status Commands::sendServerCommand(int64_t serverId, std::string_view command) {
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  auto game = core_.db->GetGame(server->GameID);
  const std::string password = core_.getSecret(database::serverKey(serverId, kRconPassword));

  if (!game || !game->SupportsRCON || password.empty()) {
    if (!core_.pm) return fail("server is not running");
    // Its console input is the other copy's; RCON below reaches it wherever it runs.
    if (!core_.pm->IsRunning(serverId)) {
      auto elsewhere = core_.claims.runsElsewhere(serverId);
      if (!elsewhere) return fail(elsewhere.error());
      if (*elsewhere) return fail("this server runs in another Mavol window: send the command there");
    }
    return core_.pm->SendCommand(serverId, command);
  }

  const int64_t port = process::rconPort(*server, *game);
  // Two servers on one port: the command would reach the one that holds it.
  if (core_.pm)
    if (auto holder = process::rconPortHolder(*core_.pm, *server, *game))
      return fail(fmt::format("RCON port {} is already used by server {}", port, quote(*holder)));
  const std::string cmd(command);
  if (core_.pm) core_.pm->InjectConsole(serverId, "cmd", "> " + cmd);
  auto reply = rcon::Exec(rconAddress(port), password, cmd, rconTimeouts);
  if (!reply) {
    if (core_.pm) core_.pm->InjectConsole(serverId, "err", "RCON: " + reply.error().message);
    return fail(reply.error());
  }
  if (core_.pm && !trimAscii(*reply).empty()) core_.pm->InjectConsole(serverId, "out", *reply);
  return ok();
}

Result<std::string> Commands::TestRcon(int64_t serverId, const std::string& password) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  std::string pw = password;
  if (pw == secretbox::kMask) pw = core_.getSecret(database::serverKey(serverId, kRconPassword));
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  auto game = core_.db->GetGame(server->GameID);
  if (!game) return fail(game.error());
  if (!game->SupportsRCON) return fail(game->Name + " does not support RCON");
  const int64_t port = process::rconPort(*server, *game);
  auto reply = rcon::Exec(rconAddress(port), pw, "echo mavol", rconTimeouts);
  if (!reply) return fail(reply.error());
  return fmt::format("RCON connected on port {}", port);
}

}  // namespace mavol::app
