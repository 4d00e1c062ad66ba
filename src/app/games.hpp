#pragma once
// The game catalogue: the built-in games and the ones the user adds.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class Games {
 public:
  explicit Games(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  Result<std::vector<database::Game>> GetGames();
  Result<database::Game> GetGame(int64_t id);
  Result<database::Game> CreateGame(const database::Game& game);
  Status UpdateGame(const database::Game& game);
  Status DeleteGame(int64_t id);

 private:
  Core& core_;
};

}  // namespace mavol::app
