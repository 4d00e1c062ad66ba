// Firewall rules of the servers: the status of each server's rule, the offer after a create,
// import or start, the automatic apply, and the removal after a delete. On a platform whose
// firewall isn't managed (Linux) nothing is ever changed; the offer writes the "ufw" commands that
// would open the server's ports into the activity log instead.

#include <fmt/format.h>

#include "app/firewallrules.hpp"
#include "app/gamesettings.hpp"
#include "common/text.hpp"
#include "database/db.hpp"
#include "process/players.hpp"

namespace mavol::app {

namespace {

// The mode is one setting for the whole installation. The two keys below it are stored per server,
// each joined with the server's ID through database::serverKey.
constexpr std::string_view kMode = "firewall_mode";
constexpr std::string_view kRule = "fw_rule";
// Holds "1" after a refusal or a removal and is emptied by the next apply that succeeds. While it
// is "1" and no rule is found, offerFirewall stays quiet for that server.
constexpr std::string_view kDeclinedKey = "fw_declined";

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

Json portsJson(const std::vector<firewall::Port>& ports) {
  // A server without ports gives null in the JSON, not an empty array.
  if (ports.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& p : ports) out.push_back({{"proto", p.proto}, {"port", p.port}});
  return out;
}

// Changes A to Z only, so the result doesn't depend on the locale: "UDP" becomes "udp", and other
// bytes pass through.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

Json toJson(const FirewallStatus& s) {
  return {{"supported", s.Supported}, {"mode", s.Mode},         {"state", s.State},
          {"ruleName", s.RuleName},   {"ports", portsJson(s.Ports)}, {"portsText", s.PortsText},
          {"message", s.Message}};
}

FirewallSpec Firewall::fwSpec(const database::Server& server, const database::Game& game) {
  FirewallSpec spec;
  spec.slug = game.Slug;
  spec.port = static_cast<int>(server.Port);
  spec.defaultPort = static_cast<int>(game.DefaultPort);
  // For these two games the ports come from the resolved query target, not from the server's
  // record. If it yields no game port, the recorded port stays and queryPort remains 0.
  if (game.Slug == "enshrouded" || game.Slug == "7-days-to-die") {
    auto target = process::ResolveQueryTarget(server, game);
    if (!target.GamePorts.empty()) {
      spec.port = static_cast<int>(target.GamePorts.front());
      spec.queryPort = static_cast<int>(target.Port);
    }
  }
  if (game.Slug == "minecraft-bedrock")
    spec.netherNet = !server.Directory.empty() && bedrockUsesNetherNet(server.Directory);
  return spec;
}

namespace {

std::vector<firewall::Port> portsOf(const FirewallSpec& s) {
  return firewall::PortsFor(s.slug, s.port, s.defaultPort, s.queryPort, s.extra, s.netherNet);
}

}  // namespace

std::string Firewall::firewallMode() {
  // A missing or unknown stored value reads as "ask", so only an exact "auto" lets a rule be
  // applied without a question.
  std::string mode = core_.db->GetSettingDefault(kMode, "ask");
  return mode == "auto" || mode == "off" ? mode : "ask";
}

// A name stored by an earlier successful apply wins, so renaming the server still leads to the
// rule it already has. Otherwise the name comes from the server's own, and if another server would
// get the same one, the ID is added: a second "Survival" with ID 7 is named from "Survival (#7)".
// Without that, applying one server's rule would delete the other's.
std::string Firewall::fwRuleName(const database::Server& server) {
  std::string stored = core_.db->GetSettingDefault(database::serverKey(server.ID, kRule), "");
  if (firewall::SafeRuleName(stored)) return stored;
  const std::string plain = firewall::RuleName(server.Name);
  auto servers = core_.db->ListServers();
  if (!servers) return plain;
  for (const auto& other : *servers)
    if (other.ID != server.ID && firewall::RuleName(other.Name) == plain)
      return firewall::RuleName(fmt::format("{} (#{})", server.Name, server.ID));
  return plain;
}

std::pair<FirewallStatus, Status> Firewall::firewallStatus(int64_t serverId) {
  FirewallStatus st;
  st.Supported = firewall::Supported();
  st.Mode = firewallMode();
  auto server = core_.db->GetServer(serverId);
  if (!server) return {st, fail(server.error())};
  auto game = core_.db->GetGame(server->GameID);
  if (!game) return {st, fail("this server's game definition is missing")};
  st.RuleName = fwRuleName(*server);
  st.Ports = portsOf(fwSpec(*server, *game));
  st.PortsText = firewall::Describe(st.Ports);
  if (!st.Supported) {
    st.State = "unsupported";
    st.Message = "Windows Firewall rules are managed on Windows only.";
    return {st, ok()};
  }
  auto present = firewall::Show(st.RuleName);  // a failure counts as no rule
  auto cmp = firewall::Compare(st.Ports, present ? *present : std::vector<firewall::Port>{});
  st.State = cmp.state;
  if (cmp.state == "open") {
    st.Message = "Windows Firewall allows " + st.PortsText + ".";
  } else if (cmp.state == "partial") {
    st.Message = "The firewall rule doesn't cover " + firewall::Describe(cmp.missing) +
                 " (the port probably changed). Click Fix to update it.";
  } else if (core_.db->GetSettingDefault(database::serverKey(serverId, kDeclinedKey), "") == "1") {
    // Reached only when the comparison found neither "open" nor "partial", so a rule that exists
    // outranks a stored refusal.
    st.State = "declined";
    st.Message = "You chose not to add a firewall rule. Players on other PCs may not be able to "
                 "connect until " + st.PortsText + " is allowed.";
  } else {
    st.Message = "No Mavol firewall rule yet. Windows may block players on other PCs from connecting.";
  }
  return {st, ok()};
}

std::pair<FirewallStatus, Status> Firewall::applyFirewall(int64_t serverId) {
  // A second call while one is under way neither waits nor raises another permission prompt: it
  // answers with the status as it stands.
  if (!fwApplying.claim(serverId)) return firewallStatus(serverId);
  // Gives the claim back on every return below. It is declared only after the claim succeeded, so
  // a call turned away above can't release the claim of the one still running.
  struct Release {
    FirewallApplying& set;
    int64_t id;
    ~Release() { set.release(id); }
  } release{fwApplying, serverId};

  auto [status, loaded] = firewallStatus(serverId);
  // With no platform support or no ports there is nothing to run, and the result is still ok; only
  // a failed load is passed on as a failure.
  if (!loaded || !status.Supported || status.Ports.empty()) return {status, loaded};
  // The old rule is deleted ahead of the additions, so ports the server no longer uses don't stay
  // open under the same name. Both steps go into one elevated run.
  std::vector<std::vector<std::string>> commands{firewall::DeleteCommand(status.RuleName)};
  for (auto& c : firewall::AddCommands(status.RuleName, status.Ports)) commands.push_back(std::move(c));
  if (auto run = firewall::RunElevated(commands); !run) {
    // Only a refused prompt is remembered as declined. After any other failure the flag is left
    // alone, so a later start can offer the rule again.
    if (firewall::isDeclined(run.error())) {
      (void)core_.db->SetSetting(database::serverKey(serverId, kDeclinedKey), "1");
      (void)core_.db->Log("warn", "Firewall rule not added (admin permission declined) for ports " + status.PortsText,
                    serverId);
    } else {
      (void)core_.db->Log("warn", "Firewall rule not added: " + run.error().message, serverId);
    }
    // Read again after the flag was written, so that the page and the caller see "declined" where
    // it now applies.
    auto again = firewallStatus(serverId).first;
    emitFirewall(serverId, again);
    return {again, fail(run.error())};
  }
  (void)core_.db->SetSetting(database::serverKey(serverId, kRule), status.RuleName);
  (void)core_.db->SetSetting(database::serverKey(serverId, kDeclinedKey), "");
  // The firewall is asked again instead of trusting that the commands worked. A rule that can't be
  // confirmed is logged as a warning, yet the call still returns ok with the state found.
  auto after = firewallStatus(serverId).first;
  if (after.State == "open")
    (void)core_.db->Log("info", "Windows Firewall rule " + inQuotes(status.RuleName) + " allows " + after.PortsText,
                  serverId);
  else
    (void)core_.db->Log("warn", "Firewall rule could not be verified after adding it: " + after.Message, serverId);
  emitFirewall(serverId, after);
  return {after, ok()};
}

void Firewall::emitFirewall(int64_t serverId, const FirewallStatus& status) {
  core_.emit("firewall:status", {{"serverId", serverId}, {"status", toJson(status)}});
}

// The caller passes the rule name because the server's row, from which fwRuleName would work it
// out, no longer exists.
void Firewall::removeFirewall(int64_t serverId, const std::string& ruleName) {
  (void)serverId;  // the row is gone: the lines carry no server
  if (!firewall::Supported() || !firewall::SafeRuleName(ruleName)) return;
  // Looking first avoids a permission prompt when there is no rule to remove.
  auto present = firewall::Show(ruleName);
  if (!present || present->empty()) return;
  if (auto run = firewall::RunElevated({firewall::DeleteCommand(ruleName)}); !run)
    (void)core_.db->Log("warn", "Couldn't remove Windows Firewall rule " + inQuotes(ruleName) + " (" +
                              run.error().message +
                              "). Remove it in Windows Defender Firewall if you no longer need it.",
                  0);
  else
    (void)core_.db->Log("info", "Removed Windows Firewall rule " + inQuotes(ruleName), 0);
}

void Firewall::offerFirewall(int64_t serverId) {
  const std::string mode = firewallMode();
  if (!firewall::Supported() || mode == "off") return logFirewallHint(serverId);
  auto [status, loaded] = firewallStatus(serverId);
  // Only "partial" and "missing" go further. A server whose port changed under an existing rule is
  // therefore offered the update even if a refusal is stored.
  if (!loaded || status.State == "open" || status.State == "declined" || status.Ports.empty()) return;
  // Applying may wait on the permission prompt, so it runs as a task and the caller goes on. In
  // "ask" mode only an event is sent, and nothing changes until AddFirewallRules is called.
  if (mode == "auto")
    core_.spawnTask([this, serverId](std::stop_token) { (void)applyFirewall(serverId); });
  else
    core_.emit("firewall:offer", {{"serverId", serverId}, {"status", toJson(status)}});
}

void Firewall::logFirewallHint(int64_t serverId) {
  if (!core_.db) return;
  auto server = core_.db->GetServer(serverId);
  if (!server) return;
  auto game = core_.db->GetGame(server->GameID);
  if (!game) return;
  std::vector<std::string> commands;
  // Uses the same port list as the Windows rule. A port 2456 with protocol "UDP" gives "ufw allow
  // 2456/udp".
  for (const auto& p : portsOf(fwSpec(*server, *game)))
    commands.push_back(fmt::format("ufw allow {}/{}", p.port, lower(p.proto)));
  if (commands.empty()) return;
  (void)core_.db->Log("info",
                "Firewall: Mavol doesn't change the Linux firewall. If one is on, open: " +
                    fmt::format("{}", fmt::join(commands, "; ")),
                serverId);
}

Result<FirewallStatus> Firewall::GetFirewallStatus(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto [status, loaded] = firewallStatus(serverId);
  if (!loaded) return fail(loaded.error());
  return status;
}

Result<FirewallStatus> Firewall::AddFirewallRules(int64_t serverId) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  auto [status, loaded] = applyFirewall(serverId);
  // A refused prompt gets a fuller explanation, since the server keeps running without the rule;
  // other failures pass through unchanged.
  if (!loaded && firewall::isDeclined(loaded.error()))
    return fail("Windows admin permission was declined, so no rule was added. The server still "
                "runs; players on other PCs may be blocked");
  if (!loaded) return fail(loaded.error());
  return status;
}

Result<FirewallStatus> Firewall::RemoveFirewallRules(int64_t serverId) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  const std::string name = fwRuleName(*server);
  if (auto run = firewall::RunElevated({firewall::DeleteCommand(name)}); !run) {
    // A refused prompt is not reported as an error: the rule is still there, and the status
    // returned below shows it. After a successful removal the server is marked declined, or its
    // next start would offer the same rule again. The stored rule name is kept, so adding it later
    // reuses that name.
    if (!firewall::isDeclined(run.error())) return fail(run.error());
  } else {
    (void)core_.db->SetSetting(database::serverKey(serverId, kDeclinedKey), "1");
    (void)core_.db->Log("info", "Removed Windows Firewall rule " + inQuotes(name), serverId);
  }
  return GetFirewallStatus(serverId);
}

Status Firewall::DeclineFirewall(int64_t serverId) {
  // A login is enough here, because this only stores the refusal and touches no rule. Adding or
  // removing one needs an administrator.
  if (auto g = core_.requireLogin(); !g) return g;
  return core_.db->SetSetting(database::serverKey(serverId, kDeclinedKey), "1");
}

std::string Firewall::GetFirewallMode() {
  // The return type has no room for an error, so a caller without a login gets the default mode,
  // whatever is stored.
  if (!core_.requireLogin()) return "ask";
  return firewallMode();
}

bool Firewall::GetFirewallSupported() { return core_.requireLogin() && firewall::Supported(); }

Status Firewall::SetFirewallMode(const std::string& mode) {
  if (auto g = core_.requireAdmin(); !g) return g;
  // Unknown values are refused on writing, whereas firewallMode quietly reads them as "ask".
  if (mode != "auto" && mode != "ask" && mode != "off")
    return fail("unknown firewall mode " + quote(mode));
  return core_.db->SetSetting(kMode, mode);
}

// The login and administrator checks sit inside the methods, not here. offerFirewall and
// removeFirewall make no such check and are not registered, so the page can't call them by name.
void Firewall::registerOps(Registry& reg) {
  reg.add("GetFirewallStatus", [this](int64_t id) { return GetFirewallStatus(id); });
  reg.add("AddFirewallRules", [this](int64_t id) { return AddFirewallRules(id); });
  reg.add("RemoveFirewallRules", [this](int64_t id) { return RemoveFirewallRules(id); });
  reg.add("DeclineFirewall", [this](int64_t id) { return DeclineFirewall(id); });
  reg.add("GetFirewallMode", [this] { return GetFirewallMode(); });
  reg.add("GetFirewallSupported", [this] { return GetFirewallSupported(); });
  reg.add("SetFirewallMode", [this](const std::string& mode) { return SetFirewallMode(mode); });
}

}  // namespace mavol::app
