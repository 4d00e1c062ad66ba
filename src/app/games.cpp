// Game catalogue editing: anyone signed in reads the catalogue, only an administrator changes it.

#include <re2/re2.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/install.hpp"
#include "app/servers.hpp"
#include "app/games.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace mavol::app {

using database::Game;

namespace {

// A pattern RE2 cannot compile would be skipped silently at every start, so the server would
// never be seen as ready; it is refused when saved instead.
Status checkConsolePatterns(const Game& g) {
  const std::pair<const char*, const std::string*> patterns[] = {
      {"ready", &g.ConsoleReadyRegex},
      {"join", &g.ConsoleJoinRegex},
      {"leave", &g.ConsoleLeaveRegex},
      {"chat", &g.ConsoleChatRegex},
  };
  for (const auto& [which, pattern] : patterns) {
    if (trimAscii(*pattern).empty()) continue;
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(re2::StringPiece(pattern->data(), pattern->size()), opts);
    if (!re.ok())
      return fail(fmt::format("the console {} pattern {} is not a valid regular expression: {}",
                              which, quote(*pattern), re.error()));
  }
  return ok();
}

}  // namespace

Result<std::vector<Game>> Games::GetGames() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return core_.db->ListGames();
}

Result<Game> Games::GetGame(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return core_.db->GetGame(id);
}

Result<Game> Games::CreateGame(const Game& game) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  Game g = game;
  g.Name = std::string(utf8::trim(game.Name));
  g.Slug = std::string(utf8::trim(game.Slug));
  if (g.Name.empty()) return fail("game name is required");
  if (auto c = checkNameLength("game", g.Name); !c) return fail(c.error());
  if (g.Slug.empty()) g.Slug = slugify(g.Name);
  if (auto c = checkConsolePatterns(g); !c) return fail(c.error());
  return core_.db->CreateGame(g);  // a slug that exists fails on the unique constraint
}

Status Games::UpdateGame(const Game& game) {
  if (auto g = core_.requireAdmin(); !g) return g;
  if (utf8::trim(game.Name).empty()) return fail("game name is required");
  if (auto c = checkNameLength("game", game.Name); !c) return c;
  // The slug decides how the program treats the game's servers, so a changed one is held to
  // what a new one must be: not empty, and unique (the store's constraint).
  Game g = game;
  g.Slug = std::string(utf8::trim(game.Slug));
  if (g.Slug.empty()) return fail("game slug is required");
  if (auto c = checkConsolePatterns(g); !c) return c;
  return core_.db->UpdateGame(g);
}

Status Games::DeleteGame(int64_t id) {
  if (auto g = core_.requireAdmin(); !g) return g;
  auto servers = core_.db->ListServers();  // by id, so the first user named is the oldest
  if (!servers) return fail(servers.error());
  for (const auto& s : *servers)
    if (s.GameID == id)
      return fail(fmt::format("can't delete — server {} still uses this game", quote(s.Name)));
  return core_.db->DeleteGame(id);
}

namespace {

// The page's view of a game: the record, and how its files get installed (which decides the
// install buttons it offers).
Json gameView(const Game& g) {
  Json j = database::toJson(g);
  j["installWay"] = installWay(g);
  return j;
}

}  // namespace

void Games::registerOps(Registry& reg) {
  reg.add("GetGames", [this]() -> Result<Json> {
    auto games = GetGames();
    if (!games) return fail(games.error());
    Json out = Json::array();
    for (const auto& g : *games) out.push_back(gameView(g));
    return out;
  });
  reg.add("GetGame", [this](int64_t id) -> Result<Json> {
    auto game = GetGame(id);
    if (!game) return fail(game.error());
    return gameView(*game);
  });
  reg.add("CreateGame", [this](const Game& g) { return CreateGame(g); });
  reg.add("UpdateGame", [this](const Game& g) { return UpdateGame(g); });
  reg.add("DeleteGame", [this](int64_t id) { return DeleteGame(id); });
}

}  // namespace mavol::app
