#pragma once
// The settings each built-in game offers for one server: how a setting is shown, its default, and
// where its value goes (a launch-argument fragment, a config-file entry, or the application's own
// start-up logic). The rows are data (game_settings.json, compiled into the program) and are
// parsed once at start-up; afterwards they are read without a lock.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::gamesettings {

struct SettingOption {
  std::string Value;
  std::string Label;
};

struct SettingApply {
  std::string Kind;       // "configfile", "launcharg" or "mavol"
  std::string ArgFormat;  // launcharg: fragment ("%s" for non-bool; the on-fragment for bool)
  std::string OffArg;     // launcharg, bool: fragment when false
  std::string File;       // configfile: relative to the server folder, "/" separators
  std::string Format;     // configfile: cfg, ini, xml, json, properties, uetuple
  std::string Path;       // configfile: location inside the file in the format's syntax
};

struct GameSetting {
  std::string Key;
  std::string Label;
  std::string Description;
  std::string Type;  // text, number, bool, select, password
  std::string Default;
  std::vector<SettingOption> Options;
  std::string Group;
  std::string Core;  // serverName, maxPlayers, port, or ""
  SettingApply Apply;
  // Internal: JSON member names when one of them holds dots of its own (else Path split at ".").
  std::vector<std::string> JsonPath;
  // Internal: the file holds exactly the value and nothing else.
  bool WholeFile = false;
};

// {key, label, type, apply:{kind}} always; every other field only when not empty.
Json toJson(const GameSetting& s);

// Parses the compiled-in table. Called once before the window opens; an error is fatal.
Status initTable();

// The game's ordered settings; empty for a slug without any (user-added games).
std::span<const GameSetting> gameSettingsSchema(std::string_view slug);

// Every slug with settings, in table order.
std::vector<std::string> gameSlugs();

// Parses a table text (exposed for the test that keeps the resource valid).
Result<std::vector<std::pair<std::string, std::vector<GameSetting>>>> parseTable(std::string_view text);

}  // namespace mavol::gamesettings
