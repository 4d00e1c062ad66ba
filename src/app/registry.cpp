#include "app/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace mavol::app {

namespace detail {

std::string argumentName(size_t index) { return fmt::format("argument {}", index + 1); }

Error countError(std::string_view op, size_t want, size_t got) {
  return Error(fmt::format("{}: expected {} argument{}, got {}", op, want, want == 1 ? "" : "s",
                           got));
}

}  // namespace detail

namespace {

// What a copy that does no work on its data folder still answers: what it reads of the store and
// the folders, the window's own sign-in, and checks and tests that keep nothing (a scan of a
// folder, a test of an offsite target, a look for a new version). Signing in writes its activity
// line all the same: without it the page could not say why nothing else is done. Taking over from
// a copy the user knows is gone is the one way out of that state, so it is answered too.
const std::set<std::string, std::less<>>& reads() {
  static const std::set<std::string, std::less<>> names = {
      "CheckDeleteServer", "CheckForUpdate", "DataFolderCopy", "DataFolderRefusal", "GetAccount", "GetActivity",
      "GetAutoCheckUpdates", "GetAutoUpdateConfig", "GetBackups", "GetConnectInfo", "GetCrashState",
      "GetDataDir", "GetFirewallMode", "GetFirewallStatus", "GetFirewallSupported", "GetGame",
      "GetGameSettings", "GetGames", "GetModUpdates", "GetMods", "GetNotifyConfig", "GetOccupiedServers",
      "GetOffsiteConfig", "GetOffsiteStatus", "GetPendingUpdate", "GetPerformance", "GetPlayerVisibility",
      "GetPlayers", "GetRemoteAccess", "GetRestoring", "GetScheduledTasks", "GetSelfUpdatePrefs",
      "GetServer", "GetServerConsole", "GetServerSetting", "GetServers", "GetSnapshots", "GetSystemInfo",
      "GetUsers", "GetVersion", "IsSetup", "IsSteamCMDReady", "ListCutWork", "ListFiles", "Login",
      "Logout", "PickServerFolder", "ReadFile", "ScanImportFolder", "ServerHasFiles",
      "ServerRunsElsewhere", "TakeOverDataFolder", "TestNotify", "TestOffsite", "TestRcon",
      "ValidateConfigFile",
  };
  return names;
}

// Everything else that is registered: each changes the store, a server's folder, the data
// folder, a running server, the program itself or what it keeps outside (a router's mapping, a
// firewall rule, a paired phone, the linked account).
const std::set<std::string, std::less<>>& knownWrites() {
  static const std::set<std::string, std::less<>> names = {
      "AddFirewallRules", "AnswerAccountLink", "AnswerRemotePairing", "CancelCrashRestart",
      "CancelRemotePairing", "CancelScheduledUpdate", "ChangePassword", "CheckModUpdates",
      "CloseServerPort", "CompleteSetup", "CreateAccount", "CreateBackup", "CreateFolder", "CreateGame",
      "CreateScheduledTask", "CreateServer", "CreateSnapshot", "DeclineFirewall", "DeleteAccount",
      "DeleteBackup", "DeleteFile", "DeleteGame", "DeleteScheduledTask", "DeleteServer", "DeleteSnapshot",
      "DismissCrash", "EndServerImport", "EnrollAccount", "ImportServer", "InstallServerFiles", "InstallUpdate",
      "InstallWorkshopMod", "OpenServerPort", "PlayerAction", "PostponeAutoUpdate", "RemoveFirewallRules",
      "RemoveMod", "ResetUserPassword", "RestartServer", "RestoreBackup", "RestoreSnapshot",
      "RevertConfigFile", "RevokeAllRemoteDevices", "RevokeRemoteDevice", "RunAutoUpdateNow",
      "SaveConfigFile", "ScheduleUpdate", "SendServerCommand", "SetAutoCheckUpdates",
      "SetAutoUpdateConfig", "SetCrashAutoRestart", "SetFirewallMode", "SetGameSettings",
      "SetNotifyConfig", "SetOffsiteConfig", "SetRemoteAccess", "SetServerSetting", "SetUpdateWhenEmpty",
      "SetupSteamCMD", "SignInAccount", "SignOutAccount", "SnoozeUpdate", "StartRemotePairing",
      "StartServer", "StopServer", "TakeServerFolder", "UpdateGame", "UpdateScheduledTask", "UpdateServer", "WriteFile",
  };
  return names;
}

}  // namespace

bool Registry::writes(std::string_view name) { return !reads().contains(name); }

bool Registry::listed(std::string_view name) { return reads().contains(name) || knownWrites().contains(name); }

void Registry::refuseWritesWhile(std::function<std::string()> why) { refusal_ = std::move(why); }

void Registry::addHandler(std::string name, Handler h) {
  if (ops_.contains(name)) {
    std::fprintf(stderr, "operation %s is registered twice\n", name.c_str());
    std::abort();
  }
  ops_.emplace(std::move(name), std::move(h));
}

Result<Json> Registry::call(std::string_view name, const Json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return fail("unknown operation " + quote(name));
  if (refusal_ && writes(name)) {
    if (std::string why = refusal_(); !why.empty()) return fail(std::move(why));
  }
  // An operation must not take the process down with it: whatever escapes it becomes its error.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return fail(std::string(name) + ": internal error: " + e.what());
  } catch (...) {
    return fail(std::string(name) + ": internal error");
  }
}

Result<std::string> Registry::callText(std::string_view name, const Json& args) const {
  Result<Json> r = call(name, args);
  if (!r) return fail(Error(utf8::sanitize(r.error().message), r.error().kind));
  return dumpJson(*r);
}

bool Registry::contains(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

}  // namespace mavol::app
