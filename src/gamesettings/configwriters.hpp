#pragma once
// Config-file writers: each sets one value in a game's file and leaves the rest as it was. The
// edits are made on the text in memory; a ConfigFiles batch reads each file once, applies its
// settings in order and writes each touched file once, atomically, beneath the server folder and
// through no symbolic link.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "gamesettings/schema.hpp"

namespace mavol::gamesettings {

// A file's lines: CR LF read as LF, split at every LF; a missing file has no lines.
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);

void upsertProperties(std::vector<std::string>& lines, std::string_view key, std::string_view value);
void upsertSourceCfg(std::vector<std::string>& lines, std::string_view cvar, std::string_view value);
void upsertIni(std::vector<std::string>& lines, std::string_view path, std::string_view value);
Status upsertUETuple(std::vector<std::string>& lines, std::string_view path, std::string_view value,
                     std::string_view type);
// text is nullopt for a missing file; `name` is the file's name for the message.
Result<std::string> upsertXMLProperty(const std::optional<std::string>& text, std::string_view name,
                                      std::string_view property, std::string_view value);
// names: the member path from the root; a numeric name addresses an entry of an existing list.
// The value is written as the setting's type says: a bool as a boolean, a number as a number (a
// blank one removes the member, so the game uses its own value), anything else as a string.
Result<std::string> upsertJSON(const std::optional<std::string>& text, const std::vector<std::string>& names,
                               std::string_view value, std::string_view type);

std::string xmlEscape(std::string_view v);
std::string ueTupleValue(std::string_view value, std::string_view type);
// The pairs of a tuple's body (between its parentheses), each trimmed; a comma inside a quoted
// string, escapes read, or inside parentheses does not split.
std::vector<std::string> splitTuplePairs(std::string_view body);
// The value of the first pair named key as the game reads it: a quoted string without its quotes
// and with its escapes read, anything else as it stands; nullopt when no pair has that name.
std::optional<std::string> tupleValue(std::string_view body, std::string_view key);

// Files of one server folder, each read on first use and written back by flush().
class ConfigFiles {
 public:
  explicit ConfigFiles(int rootFd) : root_(rootFd) {}
  // Sets one value in `file` (relative, "/" separators) in `format` at `path`.
  Status writeConfigValue(const std::string& file, std::string_view format, std::string_view path,
                          std::string_view value, std::string_view type = "text");
  // The value written as the setting's row says (its format, path, JSON steps, whole-file mark).
  Status apply(const GameSetting& s, std::string_view value);
  // Whether the file exists (as read, or as it will be written).
  Result<bool> exists(const std::string& file);
  // Writes every changed file; the first failure is returned (its file in *failed when given),
  // the files before it stay written.
  Status flush(std::string* failed = nullptr);

 private:
  struct Doc {
    std::optional<std::string> text;
    bool dirty = false;
  };
  Result<Doc*> load(const std::string& file);
  int root_;
  std::map<std::string, Doc> docs_;
  std::vector<std::string> order_;
};

}  // namespace mavol::gamesettings
