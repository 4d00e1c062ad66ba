// Rosters: the named players of RCON replies, applying them to the online list, and the roster
// view of a server.

#include <re2/re2.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "process/manager.hpp"
#include "process/players.hpp"

namespace mavol::process {

namespace {

// Without the m flag, $ is the end of the text and the dot stops at a line break, so the caller
// passes the first line alone.
const RE2& minecraftNames() {
  static const RE2 re(R"(players online:\s*(.*)$)");
  return re;
}
// The second number is optional. The greedy name group runs to the last quote that is followed by
// an id, so a name with quotes in it stays whole.
const RE2& sourcePlayerLine() {
  static const RE2 re(R"re((?m)^#\s*\d+\s+(?:\d+\s+)?"(.*)"\s+(\S+))re");
  return re;
}
// The greedy name group leaves the last comma to the id: "0. Ann, B, 123" gives the name "Ann, B"
// and the id "123".
const RE2& arkPlayerLine() {
  static const RE2 re(R"((?m)^\s*\d+\.\s+(.+),\s*(\S+)\s*$)");
  return re;
}
const RE2& zomboidHeader() {
  static const RE2 re(R"(Players connected \((\d+)\):)");
  return re;
}

std::string str(const re2::StringPiece& s) { return std::string(s.data(), s.size()); }

// A Palworld line is "name,playeruid,steamid", and names may hold commas: the two ids are taken
// from the right and the rest is the name.
std::optional<RosterPlayer> palworldLine(std::string_view raw) {
  std::string_view line = utf8::trim(raw);
  size_t last = line.rfind(',');
  // A comma at position 0 has to be refused here, because last - 1 would wrap around and make the
  // next rfind search the whole line.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  size_t uid = line.rfind(',', last - 1);
  if (uid == std::string_view::npos) return std::nullopt;
  std::string_view name = utf8::trim(line.substr(0, uid));
  if (name.empty()) return std::nullopt;
  // "Ann, B,AB12,765" gives the name "Ann, B" and the id "765"; the middle field only marks where
  // the name ends.
  return RosterPlayer{std::string(name), std::string(utf8::trim(line.substr(last + 1)))};
}

}  // namespace

// nullopt means the header was not found, while an empty list means it was found with no names
// after it.
std::optional<std::vector<std::string>> parseZomboidPlayers(std::string_view reply) {
  re2::StringPiece in(reply.data(), reply.size()), m;
  if (!zomboidHeader().Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  std::vector<std::string> names;
  // The match points into reply itself, so the pointer difference is the header's offset and the
  // search starts there.
  size_t nl = reply.find('\n', static_cast<size_t>(m.data() - reply.data()));
  if (nl == std::string_view::npos) return names;
  for (const auto& raw : split(reply.substr(nl + 1), "\n")) {
    std::string_view line = utf8::trim(raw);
    if (line.size() > 1 && line.front() == '-') names.emplace_back(line.substr(1));
  }
  return names;
}

// Callers must keep two results apart: nullopt is a reply that could not be understood or a game
// with no parser here, an empty vector is a valid reply that names nobody.
std::optional<std::vector<RosterPlayer>> ParseRCONRoster(std::string_view slug,
                                                         std::string_view reply) {
  std::vector<RosterPlayer> out;
  re2::StringPiece in(reply.data(), reply.size());
  if (slug == "palworld") {
    auto rest = detail::linesAfterPalworldHeader(reply);
    if (!rest) return std::nullopt;
    for (const auto& line : split(*rest, "\n"))
      if (auto p = palworldLine(line)) out.push_back(std::move(*p));
    return out;
  }
  if (slug == "minecraft-java") {
    if (!ParseRCONPlayers(slug, reply)) return std::nullopt;
    std::string_view text = utf8::trim(reply);
    std::string_view first = text.substr(0, text.find('\n'));
    re2::StringPiece names;
    if (!RE2::PartialMatch(re2::StringPiece(first.data(), first.size()), minecraftNames(), &names))
      return out;
    for (const auto& part : split(std::string_view(names.data(), names.size()), ",")) {
      std::string_view name = utf8::trim(part);
      if (!name.empty()) out.push_back({std::string(name), ""});
    }
    return out;
  }
  if (slug == "project-zomboid") {
    auto names = parseZomboidPlayers(reply);
    if (!names) return std::nullopt;
    for (auto& n : *names) out.push_back({std::move(n), ""});
    return out;
  }
  if (slug == "ark-survival-evolved") {
    if (reply.find("No Players Connected") != std::string_view::npos) return out;
    re2::StringPiece name, id;
    while (RE2::FindAndConsume(&in, arkPlayerLine(), &name, &id))
      out.push_back({std::string(utf8::trim(std::string_view(name.data(), name.size()))), str(id)});
    // The reply for an empty server was handled above, so a reply without one matching line is not
    // a player list.
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (detail::sourceGame(slug)) {
    if (!ParseRCONPlayers(slug, reply)) return std::nullopt;
    re2::StringPiece whole;
    re2::StringPiece groups[3];
    size_t pos = 0;
    // Matching from an offset, not on a cut-off string, keeps ^ tied to real line starts. pos
    // moves by at least one byte and before the bot check, so a skipped bot cannot be matched
    // again.
    while (pos <= reply.size() &&
           sourcePlayerLine().Match(in, pos, in.size(), RE2::UNANCHORED, groups, 3)) {
      whole = groups[0];
      pos = static_cast<size_t>(whole.data() - reply.data()) + std::max<size_t>(whole.size(), 1);
      const std::string id = str(groups[2]);
      if (id == "BOT" || std::string_view(whole.data(), whole.size()).find(" BOT ") !=
                             std::string_view::npos)
        continue;
      out.push_back({str(groups[1]), id});
    }
    return out;
  }
  return std::nullopt;
}

// Replaces the set of names but merges the ids: a player listed without an id keeps the one known
// from before. It takes no lock itself, while Manager::Roster reads rosterNamed under mu.
void Instance::setRoster(const std::vector<RosterPlayer>& roster) {
  players.clear();
  for (const auto& p : roster) {
    players.insert(p.Name);
    if (!p.ID.empty()) playerIDs[p.Name] = p.ID;
  }
  rosterNamed = true;
  syncPlayers();
}

Json toJson(const Roster& roster) {
  Json list = Json::array();
  for (const auto& p : roster.Players)
    list.push_back({{"name", p.Name}, {"playerId", p.PlayerID}, {"joinedAt", p.JoinedAt}});
  return Json{{"players", std::move(list)}, {"info", toJson(roster.Info)}, {"named", roster.Named}};
}

// A server with no instance is reported as a known count of 0 with an empty named list, so it does
// not look like an unknown roster.
process::Roster Manager::Roster(int64_t serverId) {
  process::Roster out;
  auto inst = find(serverId);
  if (!inst) {
    out.Info = {0, true, "stopped"};
    out.Named = true;
    return out;
  }
  std::lock_guard lock(inst->mu);
  out.Info = inst->playerInfo(clock_->now());
  // An RCON source counts as named only after setRoster has run; until then the caller gets the
  // count in Info and no players.
  out.Named = out.Info.Source == "log" || (out.Info.Source == "rcon" && inst->rosterNamed);
  if (!out.Named) return out;
  std::vector<std::pair<WallTime, OnlinePlayer>> byJoin;
  for (const auto& [name, entry] : inst->online)
    byJoin.push_back({entry.joined, {name, entry.id, unixSeconds(entry.joined)}});
  // Sorting uses the full join time, not the seconds put in JoinedAt. Players with equal times
  // keep the order in which online lists them.
  std::stable_sort(byJoin.begin(), byJoin.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [_, p] : byJoin) out.Players.push_back(std::move(p));
  return out;
}

}  // namespace mavol::process
