#pragma once
// Firewall rules of the servers (firewallrules.cpp): the status record, the arguments a server's
// port list is worked out from, and the set of servers whose rule is being applied.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "firewall/firewall.hpp"

namespace mavol::app {

struct FirewallStatus {
  bool Supported = false;
  std::string Mode;
  std::string State;  // "unsupported", "open", "partial", "missing" or "declined"
  std::string RuleName;
  std::vector<firewall::Port> Ports;
  std::string PortsText;
  std::string Message;
};
Json toJson(const FirewallStatus& s);

// The arguments of firewall::PortsFor for one server.
struct FirewallSpec {
  std::string slug;
  int port = 0, defaultPort = 0, queryPort = 0;
  std::vector<firewall::Port> extra;
  bool netherNet = false;
};

// At most one apply per server reaches the platform at a time.
class FirewallApplying {
 public:
  bool claim(int64_t id) {
    std::lock_guard lock(mu_);
    return ids_.insert(id).second;
  }
  void release(int64_t id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<int64_t> ids_;
};

class Firewall {
 public:
  explicit Firewall(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  Result<FirewallStatus> GetFirewallStatus(int64_t serverId);
  Result<FirewallStatus> AddFirewallRules(int64_t serverId);
  Result<FirewallStatus> RemoveFirewallRules(int64_t serverId);
  Status DeclineFirewall(int64_t serverId);
  std::string GetFirewallMode();
  // Whether the platform firewall is managed here, so the Settings page offers modes only then.
  bool GetFirewallSupported();
  Status SetFirewallMode(const std::string& mode);
  // For a server just deleted: only a safe stored name is ever removed.
  void removeFirewall(int64_t serverId, const std::string& ruleName);
  // After a server is created, imported or started, or a Bedrock server's settings are saved:
  // the offer (or an automatic apply), or where the firewall isn't managed the "ufw" hint line.
  void offerFirewall(int64_t serverId);

 private:
  FirewallSpec fwSpec(const database::Server& server, const database::Game& game);
  std::string firewallMode();  // "ask" unless the setting is "auto" or "off"
  std::string fwRuleName(const database::Server& server);
  // The status and the failure beside it (a failed load keeps Supported and Mode).
  std::pair<FirewallStatus, Status> firewallStatus(int64_t serverId);
  std::pair<FirewallStatus, Status> applyFirewall(int64_t serverId);
  void emitFirewall(int64_t serverId, const FirewallStatus& status);
  void logFirewallHint(int64_t serverId);
  FirewallApplying fwApplying;
  Core& core_;
};

}  // namespace mavol::app
