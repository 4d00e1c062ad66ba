// The settings table: parsed once from the compiled-in JSON, then read-only.

#include "gamesettings/schema.hpp"

#include <map>
#include "common/text.hpp"

#include <fmt/format.h>

namespace mavol::gamesettings {

// A const at namespace scope has internal linkage by default, so extern is what lets this name
// refer to a definition in another source file.
extern const std::string_view kTableText;

namespace {

using Table = std::vector<std::pair<std::string, std::vector<GameSetting>>>;

// A missing member and one that is not a string both read as "", so a row with "default": 10
// instead of "10" loads with no default and no error. For required fields parseTable turns that
// empty string into a refusal.
std::string str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// When parsing fails, status holds the error while games and index stay empty, so lookups then
// find no settings at all.
struct Loaded {
  Status status;
  Table games;
  // Maps a slug to its position in games. std::less<> allows a lookup by string_view without
  // building a std::string.
  std::map<std::string, size_t, std::less<>> index;
};

// The function-local static is initialised once even when several threads arrive together. A
// failed parse is kept as well and is not tried again.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    auto t = parseTable(kTableText);
    if (!t) {
      out.status = fail(t.error());
      return out;
    }
    out.games = std::move(*t);
    for (size_t i = 0; i < out.games.size(); ++i) out.index.emplace(out.games[i].first, i);
    return out;
  }();
  return l;
}

}  // namespace

// The first bad row refuses the whole table, so no caller sees part of it. Errors name the row's
// key and game where these were read.
Result<Table> parseTable(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error().wrap("game settings table"));
  if (!doc->is_array()) return fail("game settings table: not a list");
  Table games;
  for (const Json& row : *doc) {
    if (!row.is_object()) return fail("game settings table: a row is not an object");
    GameSetting s;
    std::string game = str(row, "game");
    s.Key = str(row, "key");
    s.Label = str(row, "label");
    s.Description = str(row, "description");
    s.Type = str(row, "type");
    s.Default = str(row, "default");
    s.Group = str(row, "group");
    s.Core = str(row, "core");
    if (game.empty() || s.Key.empty() || s.Label.empty() || s.Type.empty())
      return fail(fmt::format("game settings table: row {} of {} lacks a field", quote(s.Key), quote(game)));
    if (auto it = row.find("options"); it != row.end()) {
      if (!it->is_array()) return fail(fmt::format("game settings table: options of {} not a list", quote(s.Key)));
      for (const Json& o : *it) s.Options.push_back({str(o, "value"), str(o, "label")});
    }
    auto ap = row.find("apply");
    if (ap == row.end() || !ap->is_object())
      return fail(fmt::format("game settings table: row {} of {} has no apply record", quote(s.Key), quote(game)));
    s.Apply = {str(*ap, "kind"), str(*ap, "argFormat"), str(*ap, "offArg"),
               str(*ap, "file"), str(*ap, "format"),    str(*ap, "path")};
    if (auto it = row.find("jsonPath"); it != row.end() && it->is_array())
      for (const Json& p : *it) s.JsonPath.push_back(p.is_string() ? p.get<std::string>() : std::string());
    if (auto it = row.find("wholeFile"); it != row.end()) s.WholeFile = it->is_boolean() && it->get<bool>();
    // Rows of one game must stand together: a, a, b is accepted, while a, b, a is refused at the
    // third row. Without the refusal a second entry for a would be added, and index, whose emplace
    // keeps the first, would never reach it.
    if (games.empty() || games.back().first != game) {
      for (const auto& g : games)
        if (g.first == game) return fail(fmt::format("game settings table: rows of {} are not together", quote(game)));
      games.emplace_back(game, std::vector<GameSetting>{});
    }
    games.back().second.push_back(std::move(s));
  }
  return games;
}

Status initTable() { return loaded().status; }

// The span points into the static table, so it stays valid after the call and must not be used to
// change a row.
std::span<const GameSetting> gameSettingsSchema(std::string_view slug) {
  const Loaded& l = loaded();
  auto it = l.index.find(slug);
  if (it == l.index.end()) return {};
  return l.games[it->second].second;
}

std::vector<std::string> gameSlugs() {
  std::vector<std::string> out;
  for (const auto& g : loaded().games) out.push_back(g.first);
  return out;
}

// JsonPath and WholeFile are left out, so a reader of this JSON can't tell from it that a setting
// uses them.
Json toJson(const GameSetting& s) {
  Json o = Json::object();
  auto put = [](Json& obj, const char* k, const std::string& v) {
    if (!v.empty()) obj[k] = v;
  };
  o["key"] = s.Key;
  o["label"] = s.Label;
  put(o, "description", s.Description);
  o["type"] = s.Type;
  put(o, "default", s.Default);
  if (!s.Options.empty()) {
    Json opts = Json::array();
    for (const auto& op : s.Options) opts.push_back({{"value", op.Value}, {"label", op.Label}});
    o["options"] = std::move(opts);
  }
  put(o, "group", s.Group);
  put(o, "core", s.Core);
  Json ap = Json::object();
  ap["kind"] = s.Apply.Kind;
  put(ap, "argFormat", s.Apply.ArgFormat);
  put(ap, "offArg", s.Apply.OffArg);
  put(ap, "file", s.Apply.File);
  put(ap, "format", s.Apply.Format);
  put(ap, "path", s.Apply.Path);
  o["apply"] = std::move(ap);
  return o;
}

}  // namespace mavol::gamesettings
