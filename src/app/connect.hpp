#pragma once
// The connect view's record (connect.cpp): how players reach a server.

#include <cstdint>
#include <string>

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

}  // namespace mavol::app
