#pragma once
// Looks at an existing game-server folder: which catalogue games it may hold (Detect), what its
// own config files and launch scripts say about name, port, players and RCON (ReadConfig), and
// whether it may be a server folder at all (UnsafeFolder). Only reads, never changes the folder,
// and never looks outside it: a name with "..", an absolute name or a symlink that leads out
// counts as absent. Config files and launch scripts are read only when they are regular files
// of bounded size; a pipe, a device or a larger file is skipped with a warning.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "database/records.hpp"

namespace mavol::importer {

struct Candidate {
  int64_t GameID = 0;
  std::string Name;
  std::string Slug;
  int64_t Score = 0;
  std::vector<std::string> Why;  // one reason per rule that added points, in rule order
};
Json toJson(const Candidate& c);

struct Found {
  std::string Name;  // at most 64 bytes, without double quotes and control characters
  int64_t Port = 0;  // 1..65535, 0 when none was found
  int64_t MaxPlayers = 0;  // 0..10000
  bool RCONEnabled = false;
  int64_t RCONPort = 0;
  std::string RCONPassword;  // never serialised
  bool HasRCONPass = false;
  std::vector<std::string> ConfigFiles;  // relative to the folder; scripts by file name
  std::vector<std::string> Warnings;
};
Json toJson(const Found& f);

// The games the folder may hold, highest score first; equal scores keep the given order.
std::vector<Candidate> Detect(const std::string& folder, const std::vector<database::Game>& games);

// What the folder's files say for that game.
Found ReadConfig(const std::string& folder, const database::Game& game);

// Why the folder can't be a server folder, or "".
std::string UnsafeFolder(std::string_view folder);

// "key=value" lines (keys lower-cased, sections ignored, values unquoted); nullopt when the file
// isn't a regular file of at most 1 MiB (a link at its end is not followed) or can't be read.
std::optional<std::map<std::string, std::string>> readProps(const std::string& path);

}  // namespace mavol::importer
