// settings_apply: a start's apply step for a 7 Days to Die server with every setting set, against
// one atomic write of the serverconfig.xml that step produces. Target: ratio at most 3.
// Beside it, what the flushes cost: the apply, and the store commit of a settings save, each timed
// as they are (on the disk when they return) and with the flushes switched off (sync_switch.hpp),
// as durable/fast.
//
//   settings_apply [rounds]
//     default 30 rounds of each, interleaved; the medians count.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "quiet_shell.hpp"
#include "sync_switch.hpp"
#include "timing.hpp"
#include "common/files.hpp"
#include "gamesettings/schema.hpp"

using namespace mavol;
using bench::median;
using bench::QuietShell;
using Steady = std::chrono::steady_clock;

namespace {

// A value other than the default that passes the setting's check.
std::string otherValue(const gamesettings::GameSetting& s) {
  if (s.Type == "bool") return s.Default == "true" ? "false" : "true";
  if (s.Type == "select") {
    for (const auto& o : s.Options)
      if (o.Value != s.Default) return o.Value;
    return s.Default;
  }
  if (s.Type == "number") return s.Default == "7" ? "8" : "7";
  return "bench value";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!gamesettings::initTable()) return 1;
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavol-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("MAVOL_DATA_DIR", (tmpl + "/data").c_str(), 1);

  {
    QuietShell shell;
    app::App application;
    application.startup(shell);
    if (!application.users.CompleteSetup("alice", "correct horse")) return 1;
    database::Game game;
    auto games = application.core.db->ListGames();
    if (!games) return 1;
    for (const auto& g : *games)
      if (g.Slug == "7-days-to-die") game = g;
    app::NewServerInput in;
    in.Name = "Bench";
    in.GameID = game.ID;
    auto server = application.servers.CreateServer(in);
    if (!server) return 1;

    std::string xml = "<?xml version=\"1.0\"?>\n<ServerSettings>\n";
    std::map<std::string, std::string> values, defaults;
    for (const auto& s : gamesettings::gameSettingsSchema(game.Slug)) {
      xml += fmt::format("\t<property name=\"{}\" value=\"{}\"/>\n", s.Key, s.Default);
      if (s.Core.empty()) values[s.Key] = otherValue(s), defaults[s.Key] = s.Default;
    }
    xml += "</ServerSettings>\n";
    const std::string file = server->Directory + "/serverconfig.xml";
    if (!application.gameSettings.SetGameSettings(server->ID, values)) return 1;

    auto folder = application.core.folders.open(*server, false);  // as a start holds it
    if (!folder) return 1;
    auto timeApply = [&] {
      (void)files::writeAtomic(file, xml);
      bench::settle();  // nothing of earlier rounds left to write
      const auto start = Steady::now();
      if (auto st = application.gameSettings.applyGameSettings(*server, game, folder->get()); !st) {
        std::fprintf(stderr, "apply failed: %s\n", st.error().message.c_str());
        std::exit(1);
      }
      return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    };
    // A save of the settings, every other one back to the defaults so that each changes them.
    bool toDefaults = true;
    auto timeSave = [&] {
      const auto& next = toDefaults ? defaults : values;
      toDefaults = !toDefaults;
      bench::settle();
      const auto start = Steady::now();
      if (auto st = application.gameSettings.SetGameSettings(server->ID, next); !st) {
        std::fprintf(stderr, "save failed: %s\n", st.error().message.c_str());
        std::exit(1);
      }
      return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    };

    std::vector<double> apply, write, applyFast, save, saveFast;
    std::string final;
    const long flushesBefore = bench::flushCalls();
    for (int i = 0; i < rounds; ++i) {
      apply.push_back(timeApply());
      final = files::readFile(file).value_or("");
      bench::settle();
      const auto start = Steady::now();
      (void)files::writeAtomic(file, final);
      write.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      {
        bench::FlushesOff off;
        applyFast.push_back(timeApply());
      }
      save.push_back(timeSave());
      bench::FlushesOff off;
      saveFast.push_back(timeSave());
    }
    bench::check(bench::flushCalls() > flushesBefore, "the flush switch saw the flushes");
    (void)application.gameSettings.SetGameSettings(server->ID, values);
    const double a = median(apply), w = median(write), af = median(applyFast);
    const double sv = median(save), sf = median(saveFast);
    fmt::print("apply {} settings {:.3f} ms, one atomic write {:.3f} ms, ratio {:.2f} (target <= 3); "
               "without flushes {:.3f} ms: durable/fast = {:.2f}\n",
               values.size(), a, w, a / w, af, a / af);
    fmt::print("settings save {:.3f} ms, without flushes {:.3f} ms: durable/fast = {:.2f}\n", sv, sf, sv / sf);
    application.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
