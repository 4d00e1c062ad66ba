#pragma once
// Types of the server command layer (servers.cpp) that App's declarations need.

#include <cstdint>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

class App;

// A server's start claim (App::claimStart); released when it goes.
class StartClaim {
 public:
  StartClaim(App& app, int64_t id) : app_(&app), id_(id) {}
  StartClaim(StartClaim&& o) noexcept : app_(std::exchange(o.app_, nullptr)), id_(o.id_) {}
  StartClaim& operator=(StartClaim&&) = delete;
  ~StartClaim();

 private:
  App* app_;
  int64_t id_;
};

// The argument of CreateServer. Missing or null members keep their defaults.
struct NewServerInput {
  std::string Name;
  int64_t GameID = 0;
  int64_t Port = 0;  // 0 = the game's default port
  int64_t MaxPlayers = 0;
  std::string LaunchArgs;

  static Result<NewServerInput> fromJson(const Json& j);
};

// A server name reaches launch arguments and config files, where these characters could split or
// end a value: refused on create and on update.
Status checkServerName(std::string_view name);

}  // namespace mavol::app
