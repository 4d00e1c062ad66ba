// How players reach a server: the LAN and public addresses, and the server's port opened on the
// home router over UPnP. Everything happens inside the caller's request.
//
// `upnp_mapped` is "1" while this program holds a mapping, and `upnp_port` names the port it
// mapped: the server's port may change afterwards, and the router must be asked to remove the
// port it really forwards.

#include <charconv>

#include <fmt/format.h>

#include "app/connect.hpp"
#include "database/db.hpp"
#include "netconnect/netconnect.hpp"

namespace mavol::app {

namespace {

constexpr std::string_view kMapped = "upnp_mapped";
constexpr std::string_view kMappedPort = "upnp_port";

bool routerPort(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

Json toJson(const ConnectInfo& c) {
  return {{"publicIp", c.PublicIP}, {"publicIpError", c.PublicIPError}, {"localIp", c.LocalIP},
          {"port", c.Port},         {"upnpOk", c.UPnPOk},                {"message", c.Message}};
}

int Connect::mappedPort(int64_t serverId) {
  if (core_.db->GetSettingDefault(database::serverKey(serverId, kMapped), "") != "1") return 0;
  const std::string stored = core_.db->GetSettingDefault(database::serverKey(serverId, kMappedPort), "");
  int port = 0;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), port);
  return ec == std::errc() && end == stored.data() + stored.size() && routerPort(port) ? port : 0;
}

Result<ConnectInfo> Connect::GetConnectInfo(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  ConnectInfo info;
  info.LocalIP = netconnect::LocalIP();
  info.Port = server->Port;
  const int mapped = mappedPort(serverId);
  info.UPnPOk = mapped != 0 && mapped == server->Port;
  if (auto pub = netconnect::PublicIP())
    info.PublicIP = *pub;
  else
    info.PublicIPError = pub.error().message;
  return info;
}

Result<ConnectInfo> Connect::OpenServerPort(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  ConnectInfo info;
  info.LocalIP = netconnect::LocalIP();
  info.Port = server->Port;
  const std::string flagKey = database::serverKey(serverId, kMapped);
  std::string routerAddress;
  if (!routerPort(server->Port)) {
    // The router takes 16-bit ports: a larger one would map a different port.
    (void)core_.db->SetSetting(flagKey, "0");
    info.Message = "the server's port must be between 1 and 65535";
  } else {
    // A mapping of the port the server had before is this program's to remove.
    if (int old = mappedPort(serverId); old != 0 && old != server->Port)
      (void)netconnect::Unforward(static_cast<uint16_t>(old));
    auto fwd = netconnect::Forward(static_cast<uint16_t>(server->Port), "Mavol: " + server->Name);
    if (!fwd) {
      (void)core_.db->SetSetting(flagKey, "0");
      info.Message = fwd.error().message;
    } else {
      (void)core_.db->SetSetting(database::serverKey(serverId, kMappedPort), std::to_string(server->Port));
      (void)core_.db->SetSetting(flagKey, "1");
      routerAddress = *fwd;
      info.UPnPOk = true;
      info.Message = fmt::format("Port {} is now open on your router.", server->Port);
      (void)core_.db->Log("info", fmt::format("Mavol Connect opened port {}", server->Port), serverId);
    }
  }
  auto pub = netconnect::PublicIP();
  info.PublicIP = pub ? *pub : routerAddress;
  if (!pub && info.PublicIP.empty()) info.PublicIPError = pub.error().message;
  return info;
}

Status Connect::CloseServerPort(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  const int mapped = mappedPort(serverId);
  if (mapped != 0) (void)netconnect::Unforward(static_cast<uint16_t>(mapped));
  if (routerPort(server->Port) && server->Port != mapped)
    (void)netconnect::Unforward(static_cast<uint16_t>(server->Port));
  if (auto st = core_.db->SetSetting(database::serverKey(serverId, kMapped), "0"); !st) return st;
  if (auto st = core_.db->SetSetting(database::serverKey(serverId, kMappedPort), ""); !st) return st;
  (void)core_.db->Log("info", fmt::format("Mavol Connect closed port {}", server->Port), serverId);
  return ok();
}

void Connect::registerOps(Registry& reg) {
  reg.add("GetConnectInfo", [this](int64_t id) { return GetConnectInfo(id); });
  reg.add("OpenServerPort", [this](int64_t id) { return OpenServerPort(id); });
  reg.add("CloseServerPort", [this](int64_t id) { return CloseServerPort(id); });
}

}  // namespace mavol::app
