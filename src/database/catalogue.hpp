#pragma once
// Lookup into the built-in catalogue (the migrations restore some catalogue values).

#include <optional>
#include <string_view>

#include "database/records.hpp"

namespace mavol::database {

std::optional<Game> catalogueGame(std::string_view slug);

}  // namespace mavol::database
