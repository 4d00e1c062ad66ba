// Game catalogue editing: who may change it, the name, slug and pattern checks, deletion while
// servers use a game, and the install way the page is sent with each game.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server_fixture.hpp"

namespace mavol::testing {
namespace {

using GameCatalogue = AppServers;

// Reading the catalogue takes a session and changing it takes an administrator. The operator sees
// the 21 games, gets the same refusal from create, update and delete, and the second count shows
// that none of them left a trace.
TEST_F(GameCatalogue, OnlyAnAdministratorChangesTheCatalogue) {
  signIn("operator");
  auto games = app.games.GetGames();
  ASSERT_TRUE(games) << errorOf(games);
  EXPECT_EQ(games->size(), 21u);
  EXPECT_TRUE(app.games.GetGame(games->front().ID));
  database::Game g;
  g.Name = "Mine";
  EXPECT_EQ(errorOf(app.games.CreateGame(g)), "administrator access required");
  EXPECT_EQ(errorOf(app.games.UpdateGame(games->front())), "administrator access required");
  EXPECT_EQ(errorOf(app.games.DeleteGame(games->front().ID)), "administrator access required");
  EXPECT_EQ(app.games.GetGames()->size(), 21u);

  // With nobody signed in the reads ask for a sign-in, but CreateGame still gives the
  // administrator text, so its role check also answers for a missing session.
  app.users.Logout();
  EXPECT_EQ(errorOf(app.games.GetGames()), "sign in to continue");
  EXPECT_EQ(errorOf(app.games.GetGame(1)), "sign in to continue");
  EXPECT_EQ(errorOf(app.games.CreateGame(g)), "administrator access required");
}

// The page offers installs only where one can work: it reads the way from the game it is sent.
TEST_F(GameCatalogue, ThePageIsToldHowEachGameInstalls) {
  database::Game added;
  added.Name = "Added By Hand";
  auto created = app.games.CreateGame(added);
  ASSERT_TRUE(created) << errorOf(created);
  // This copy carries the ID and slug of the row just created. The slug must change or it would
  // clash, and both slugs are looked up below, so the create has to add a second row instead of
  // taking over the ID it was given.
  database::Game steamless = *app.games.GetGame(created->ID);
  steamless.Name = "Steam Without App";
  steamless.Slug = "steam-without-app";
  steamless.RequiresSteamCMD = true;  // but no app id: SteamCMD has nothing to fetch
  auto second = app.games.CreateGame(steamless);
  ASSERT_TRUE(second) << errorOf(second);

  // Goes through the named operation with JSON arguments, not through app.games, because
  // installWay is read from the JSON the page receives.
  auto games = app.operations().call("GetGames", Json::array());
  ASSERT_TRUE(games) << games.error().message;
  std::map<std::string, std::string> way;
  // A slug that is absent from the answer reads back as an empty string from the map, so a missing
  // game fails its comparison below.
  for (const auto& g : *games) way[g["slug"].get<std::string>()] = g["installWay"].get<std::string>();
  EXPECT_EQ(way["valheim"], "steamcmd");
  EXPECT_EQ(way["terraria"], "direct");
  EXPECT_EQ(way["minecraft-java"], "direct");
  EXPECT_EQ(way["added-by-hand"], "manual");
  EXPECT_EQ(way["steam-without-app"], "manual");

  auto one = app.operations().call("GetGame", Json::array({created->ID}));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["installWay"], "manual");
  EXPECT_EQ((*one)["name"], "Added By Hand");
  EXPECT_FALSE(app.operations().call("GetGame", Json::array({999999})));
}

TEST_F(GameCatalogue, CreateTrimsAndDerivesTheSlug) {
  database::Game g;
  g.Name = "  My Game ";
  g.DefaultPort = 27015;
  g.Verified = true;
  auto created = app.games.CreateGame(g);
  ASSERT_TRUE(created) << errorOf(created);
  EXPECT_GT(created->ID, 0);
  EXPECT_EQ(created->Name, "My Game");
  EXPECT_EQ(created->Slug, "my-game");
  EXPECT_TRUE(created->Verified);
  EXPECT_EQ(app.games.GetGame(created->ID)->Slug, "my-game");

  EXPECT_NE(errorOf(app.games.CreateGame(g)), "");  // the same slug again
  // A padded slug that names an existing game is refused too. The test asks for some error without
  // fixing its wording.
  g.Slug = "  valheim ";
  EXPECT_NE(errorOf(app.games.CreateGame(g)), "");
  g.Name = " ";
  g.Slug = "blank";
  EXPECT_EQ(errorOf(app.games.CreateGame(g)), "game name is required");
  // These bytes are the UTF-8 form of the no-break space U+00A0, and the name below ends in the em
  // space U+2003. Trimming must go by Unicode white space, since a trim of ASCII blanks would
  // leave this name non-empty.
  g.Name = "\xc2\xa0";
  EXPECT_EQ(errorOf(app.games.CreateGame(g)), "game name is required");
  g.Name = "\xc2\xa0Other Game\xe2\x80\x83";
  // An empty slug asks for derivation again. It works from the trimmed name, so the outer spaces
  // leave no dashes behind.
  g.Slug = "";
  auto other = app.games.CreateGame(g);
  ASSERT_TRUE(other) << errorOf(other);
  EXPECT_EQ(other->Name, "Other Game");
  EXPECT_EQ(other->Slug, "other-game");
}

TEST_F(GameCatalogue, UpdateChecksTheNameAndAChangedSlug) {
  auto valheim = catalogueGame("valheim");
  auto edited = valheim;
  edited.Name = "   ";
  EXPECT_EQ(errorOf(app.games.UpdateGame(edited)), "game name is required");
  edited.Name = "\xc2\xa0";
  EXPECT_EQ(errorOf(app.games.UpdateGame(edited)), "game name is required");

  edited.Name = " Valheim (edited) ";
  // Update does not derive a slug as create does: an empty one is an error even though the name is
  // usable.
  edited.Slug = "";
  EXPECT_EQ(errorOf(app.games.UpdateGame(edited)), "game slug is required");
  edited.Slug = "terraria";
  EXPECT_NE(errorOf(app.games.UpdateGame(edited)), "");
  EXPECT_EQ(app.games.GetGame(valheim.ID)->Slug, "valheim");

  // At most 200 characters, on create and on update.
  std::string e200;
  // The letter takes two bytes in UTF-8, so e200 is 200 characters but 400 bytes. A limit counted
  // in bytes would refuse it at the create below, and one more "x" makes 201 characters.
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  database::Game longer;
  longer.Name = e200 + "x";
  EXPECT_EQ(errorOf(app.games.CreateGame(longer)), "game name must be at most 200 characters");
  edited.Name = e200 + "x";
  // The slug still held "terraria", which is refused on its own account, so it goes back to the
  // game's own before the length check is tested.
  edited.Slug = "valheim";
  EXPECT_EQ(errorOf(app.games.UpdateGame(edited)), "game name must be at most 200 characters");
  longer.Name = e200;
  EXPECT_TRUE(app.games.CreateGame(longer));

  edited.Name = " Valheim (edited) ";
  edited.Slug = " valheim-2 ";
  edited.DefaultPort = 3000;
  ASSERT_TRUE(app.games.UpdateGame(edited));
  auto stored = app.games.GetGame(valheim.ID);
  EXPECT_EQ(stored->Name, " Valheim (edited) ");  // the name as sent
  EXPECT_EQ(stored->Slug, "valheim-2");
  EXPECT_EQ(stored->DefaultPort, 3000);
}

// A pattern RE2 cannot compile would be silently skipped at every start; it is refused on save,
// naming which one.
TEST_F(GameCatalogue, ConsolePatternsThatDoNotCompileAreRefused) {
  auto base = catalogueGame("valheim");
  struct Case {
    // A pointer to member lets one loop break a different pattern field for each case, while
    // "which" is the word the error must use for it.
    std::string database::Game::*field;
    const char* which;
  };
  const Case cases[] = {
      {&database::Game::ConsoleReadyRegex, "ready"},
      {&database::Game::ConsoleJoinRegex, "join"},
      {&database::Game::ConsoleLeaveRegex, "leave"},
      {&database::Game::ConsoleChatRegex, "chat"},
  };
  for (const auto& c : cases) {
    auto g = base;
    // The group is left open, so the pattern cannot compile. Just the prefix is compared, as the
    // rest of the message is the reason for the failure.
    g.*c.field = "Player (.+ joined";
    const std::string prefix =
        std::string("the console ") + c.which + " pattern \"Player (.+ joined\" is not a valid regular expression: ";
    EXPECT_TRUE(errorOf(app.games.UpdateGame(g)).starts_with(prefix)) << errorOf(app.games.UpdateGame(g));
    // A zero ID with a fresh name and slug leaves the pattern as the one reason for the create to
    // fail.
    g.ID = 0;
    g.Name = "New";
    g.Slug = std::string("new-") + c.which;
    EXPECT_TRUE(errorOf(app.games.CreateGame(g)).starts_with(prefix)) << c.which;
  }
  EXPECT_EQ(app.games.GetGame(base.ID)->ConsoleReadyRegex, base.ConsoleReadyRegex);
  EXPECT_EQ(app.games.GetGames()->size(), 21u);

  // The syntax the catalogue uses is accepted; blank patterns are simply none.
  auto g = base;
  g.ConsoleReadyRegex = "(?i)game server connected";
  g.ConsoleJoinRegex = "  ";
  EXPECT_TRUE(app.games.UpdateGame(g));
}

TEST_F(GameCatalogue, DeleteNamesTheOldestServerThatStillUsesTheGame) {
  auto valheim = catalogueGame("valheim");
  // The rows go straight into the database, as the check needs no more than their GameID. The
  // quotes in the first name show that the error escapes them.
  for (const char* name : {"First \"one\"", "Second"}) {
    database::Server s;
    s.Name = name;
    s.GameID = valheim.ID;
    ASSERT_TRUE(app.core.db->CreateServer(s));
  }
  EXPECT_EQ(errorOf(app.games.DeleteGame(valheim.ID)),
            "can't delete — server \"First \\\"one\\\"\" still uses this game");
  auto unused = catalogueGame("terraria");
  ASSERT_TRUE(app.games.DeleteGame(unused.ID));
  EXPECT_EQ(errorOf(app.games.GetGame(unused.ID)), "not found");
}

}  // namespace
}  // namespace mavol::testing
