// Entry point: builds the window options around a fresh App and runs the desktop shell.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/app.hpp"
#include "gamesettings/schema.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  // A closed pipe (a game server's stdin, a dropped socket) must cost an error value, not the app.
  std::signal(SIGPIPE, SIG_IGN);

  // The compiled-in game settings table must parse before anything reads it.
  if (auto st = mavol::gamesettings::initTable(); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
    return 1;
  }

  mavol::shell::Options options;
  options.title = "Mavol";
  options.width = 1280;
  options.height = 820;
  options.minWidth = 980;
  options.minHeight = 640;
  options.red = 10;
  options.green = 10;
  options.blue = 11;
  options.alpha = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }

  mavol::app::App app;
  mavol::shell::Hooks hooks;
  hooks.startup = [&app](mavol::app::Shell& shell) { app.startup(shell); };
  hooks.shutdown = [&app] { app.shutdown(); };
  hooks.storageDir = [&app] { return app.core.cfg.DataDir; };
  hooks.registry = &app.operations();

  if (auto r = mavol::shell::run(options, hooks); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
  }
  // Background threads may still be running; nothing after the shutdown hook may wait on them.
  std::fflush(nullptr);
  _exit(0);
}
