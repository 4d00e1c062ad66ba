#pragma once
// The connect view's record (connect.cpp): how players reach a server.

#include <cstdint>
#include <string>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"

namespace mavol::app {

struct ConnectInfo {
  std::string PublicIP;       // "" when it could not be found
  std::string PublicIPError;  // why PublicIP is "" (the page says so); "" when it was found
  std::string LocalIP;        // "" when it could not be found
  int64_t Port = 0;
  bool UPnPOk = false;        // this program mapped exactly this port on the router
  std::string Message;        // the outcome of an open; "" otherwise
};
Json toJson(const ConnectInfo& c);

class Connect {
 public:
  explicit Connect(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  Result<ConnectInfo> GetConnectInfo(int64_t serverId);
  // Mapping failures come back in the view's message, not as an error.
  Result<ConnectInfo> OpenServerPort(int64_t serverId);
  Status CloseServerPort(int64_t serverId);
  // The port this program has mapped on the router for the server; 0 when none.
  int mappedPort(int64_t serverId);

 private:
  Core& core_;
};

}  // namespace mavol::app
