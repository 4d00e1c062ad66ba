// A program that runs one game server (the fake one, waiting) through a process manager, prints
// the server's pid and then waits to be killed: the stand-in for a Mavol that dies under its
// servers.
//
//   parent_death_program <data folder>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "database/db.hpp"
#include "process/manager.hpp"

using namespace mavol;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  const std::string folder = root + "/servers/1-orphan";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(FAKE_GAME_SERVER, folder + "/fake_server");
  auto db = database::DB::Open(root + "/mavol.db");
  if (!db) return 3;
  database::Game game;
  auto games = (*db)->ListGames();
  if (!games) return 3;
  for (const auto& g : *games)
    if (g.Slug == "minecraft-java") game = g;
  game.ExecutableLinux = "fake_server";
  game.LaunchArgs = "--wait";
  database::Server s;
  s.Name = "Orphan";
  s.GameID = game.ID;
  s.Directory = folder;
  auto server = (*db)->CreateServer(s);
  if (!server) return 4;
  // Never destroyed: the program is killed with its servers running.
  auto* mgr = new process::Manager(*db);
  if (auto st = mgr->Start(*server, game); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 5;
  }
  std::printf("%d\n", static_cast<int>(mgr->find(server->ID)->cmd->pid()));
  std::fflush(stdout);
  for (;;) pause();
}
