#include "players/actions.hpp"

#include <re2/re2.h>

#include <map>
#include <utility>

#include "common/utf8.hpp"

namespace mavol::players {

namespace {

// One game's row: how commands must travel ("rcon", "console" or "" for either way), the
// templates, why the missing actions are missing, and whether names are put in double quotes.
struct Spec {
  std::string_view transport;
  std::map<std::string_view, std::string_view> cmds;
  std::map<std::string_view, std::string_view> reasons;
  bool quote = false;
};

const std::map<std::string_view, Spec>& table() {
  static const std::map<std::string_view, Spec> rows = {
      {"minecraft-java",
       {"",
        {{"kick", "kick {name} {text}"},
         {"ban", "ban {name} {text}"},
         {"unban", "pardon {name}"},
         {"whitelist", "whitelist add {name}"},
         {"unwhitelist", "whitelist remove {name}"},
         {"message", "tell {name} {text}"},
         {"broadcast", "say {text}"}},
        {},
        false}},
      {"minecraft-bedrock",
       {"console",
        {{"kick", "kick {name} {text}"},
         {"whitelist", "allowlist add {name}"},
         {"unwhitelist", "allowlist remove {name}"},
         {"message", "tell {name} {text}"},
         {"broadcast", "say {text}"}},
        {{"ban", "Bedrock Dedicated Server has no ban command. Use the allowlist instead."},
         {"unban", "Bedrock Dedicated Server has no ban command. Use the allowlist instead."}},
        true}},
      {"source",
       {"rcon",
        {{"kick", "kick {name}"},
         {"ban", "banid 0 {id} kick; writeid"},
         {"unban", "removeid {id}; writeid"},
         {"broadcast", "say {text}"}},
        {{"whitelist", "Source servers have no built-in whitelist (that needs a SourceMod plugin)."},
         {"unwhitelist",
          "Source servers have no built-in whitelist (that needs a SourceMod plugin)."},
         {"message",
          "Source servers can't message one player without a SourceMod plugin. Use broadcast."}},
        true}},
      {"cs2",
       {"rcon",
        {{"kick", "kick {name}"}, {"broadcast", "say {text}"}},
        {{"ban", "CS2 has no working built-in ban command; bans need a plugin (e.g. CounterStrikeSharp)."},
         {"unban",
          "CS2 has no working built-in ban command; bans need a plugin (e.g. CounterStrikeSharp)."},
         {"whitelist", "CS2 has no built-in whitelist."},
         {"unwhitelist", "CS2 has no built-in whitelist."},
         {"message", "CS2 can't message one player without a plugin. Use broadcast."}},
        true}},
      {"ark-survival-evolved",
       {"rcon",
        {{"kick", "KickPlayer {id}"},
         {"ban", "BanPlayer {id}"},
         {"unban", "UnbanPlayer {id}"},
         {"whitelist", "AllowPlayerToJoinNoCheck {id}"},
         {"unwhitelist", "DisallowPlayerToJoinNoCheck {id}"},
         {"broadcast", "Broadcast {text}"}},
        {{"message", "ARK's RCON can't message one player. Use broadcast."}},
        false}},
      {"palworld",
       {"rcon",
        {{"kick", "KickPlayer {id}"}, {"ban", "BanPlayer {id}"}, {"broadcast", "Broadcast {text}"}},
        {{"unban",
          "Palworld's RCON has no unban command. Remove the ID from banlist.txt in the server's "
          "save folder."},
         {"whitelist", "Palworld has no whitelist."},
         {"unwhitelist", "Palworld has no whitelist."},
         {"message", "Palworld's RCON can't message one player. Use broadcast."}},
        false}},
      {"project-zomboid",
       {"",
        {{"kick", "kickuser {name}"},
         {"ban", "banuser {name}"},
         {"unban", "unbanuser {name}"},
         {"whitelist", "addusertowhitelist {name}"},
         {"unwhitelist", "removeuserfromwhitelist {name}"},
         {"broadcast", "servermsg {qtext}"}},
        {{"message", "Project Zomboid's RCON can't message one player. Use broadcast."}},
        true}},
      {"terraria",
       {"console",
        {{"kick", "kick {name}"}, {"ban", "ban {name}"}, {"broadcast", "say {text}"}},
        {{"unban",
          "Terraria's server console has no unban command. Remove the player from banlist.txt."},
         {"whitelist", "Terraria has no whitelist; use a server password."},
         {"unwhitelist", "Terraria has no whitelist; use a server password."},
         {"message", "Terraria's console can't message one player. Use broadcast."}},
        false}},
      {"dont-starve-together",
       {"console",
        {{"broadcast", "c_announce({qtext})"}},
        {{"kick", "DST kicks by internal user ID, which its log doesn't show. Kick from in game."},
         {"ban", "DST bans by internal user ID, which its log doesn't show. Ban from in game."}},
        false}},
  };
  return rows;
}

// Games that take no admin commands from Mavol, with the reason shown for every action.
const std::map<std::string_view, std::string_view>& noCommands() {
  static const std::map<std::string_view, std::string_view> games = {
      {"valheim",
       "Valheim's dedicated server takes no remote commands. Edit "
       "adminlist/bannedlist/permittedlist.txt instead."},
      {"rust", "Rust uses WebRCON, which Mavol doesn't speak yet."},
      {"7-days-to-die", "7 Days to Die uses telnet for admin commands, which Mavol doesn't speak yet."},
      {"killing-floor-2", "Killing Floor 2 is managed through its web admin page."},
      {"satisfactory",
       "Satisfactory is managed in game or through its HTTPS API, which Mavol doesn't speak yet."},
      {"conan-exiles", "Conan Exiles admin commands are in game only for Mavol right now."},
      {"enshrouded", "Enshrouded's dedicated server has no admin commands."},
      {"sons-of-the-forest", "Sons of the Forest's dedicated server has no remote admin commands."},
  };
  return games;
}

const Spec* row(std::string_view slug) {
  if (slug == "garrys-mod" || slug == "cs-source" || slug == "team-fortress-2" ||
      slug == "left-4-dead-2" || slug == "day-of-defeat-source")
    slug = "source";
  const auto& t = table();
  auto it = t.find(slug);
  return it == t.end() ? nullptr : &it->second;
}

std::string_view templateOf(const Spec& spec, std::string_view action) {
  auto it = spec.cmds.find(action);
  return it == spec.cmds.end() ? std::string_view() : it->second;
}

bool has(std::string_view tmpl, std::string_view placeholder) {
  return tmpl.find(placeholder) != std::string_view::npos;
}

bool fullMatch(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

const RE2& idPattern() {
  static const RE2 re(R"(^[A-Za-z0-9_:\[\]\-]{1,64}$)");
  return re;
}
const RE2& removedChars() {
  static const RE2 re("[\\r\\n\\x00;\"\\\\]");
  return re;
}
const RE2& namePattern() {
  static const RE2 re("^[^\\r\\n\\x00;\"]{1,64}$");
  return re;
}

// Minecraft reads a name beginning with "@" as a target selector ("@a" is every player).
bool selectorGame(std::string_view slug) {
  return slug == "minecraft-java" || slug == "minecraft-bedrock";
}

}  // namespace

Json toJson(const Capability& c) {
  Json j = Json::object();
  j["action"] = c.Action;
  j["supported"] = c.Supported;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (c.NeedsID) j["needsId"] = true;
  return j;
}

Json toJson(const std::vector<Capability>& caps) {
  Json out = Json::array();
  for (const auto& c : caps) out.push_back(toJson(c));
  return out;
}

std::vector<Capability> Capabilities(std::string_view slug, bool rconReady, bool running) {
  std::vector<Capability> out;
  const Spec* spec = row(slug);
  for (std::string_view action : kActions) {
    Capability c;
    c.Action = action;
    if (!spec) {
      auto it = noCommands().find(slug);
      c.Reason = it != noCommands().end() ? it->second
                                          : "Mavol doesn't know this game's admin commands.";
      out.push_back(std::move(c));
      continue;
    }
    const std::string_view tmpl = templateOf(*spec, action);
    c.NeedsID = has(tmpl, "{id}");
    if (tmpl.empty()) {
      auto it = spec->reasons.find(action);
      c.Reason = it != spec->reasons.end() ? it->second : "This game has no command for that.";
    } else if (spec->transport == "rcon" && !rconReady) {
      c.Reason = "Needs RCON. Turn on RCON with a password in the server's settings.";
    } else if (spec->transport == "console" && !running) {
      c.Reason = "The server must be running to take console commands.";
    } else if (!spec->transport.empty() || rconReady || running) {
      c.Supported = true;
    } else {
      c.Reason = "Start the server (or turn on RCON) to send commands.";
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string clean(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, removedChars(), " ");
  return std::string(utf8::cutBytes(utf8::trim(s), 200));
}

Result<std::string> Command(std::string_view slug, std::string_view action, std::string_view name,
                            std::string_view id, std::string_view text) {
  const Spec* spec = row(slug);
  const std::string_view tmpl = spec ? templateOf(*spec, action) : std::string_view();
  if (tmpl.empty()) return fail(std::string(action) + " isn't supported for this game");

  std::string quotedName(name);
  if (has(tmpl, "{name}")) {
    const std::string_view trimmed = utf8::trim(name);
    if (!fullMatch(namePattern(), name) || trimmed.empty() ||
        (selectorGame(slug) && trimmed.starts_with('@')))
      return fail("invalid player name");
    if (!spec->quote && name.find_first_of(" \t") != std::string_view::npos)
      return fail("player names with spaces can't be used with this game's commands");
    if (spec->quote) quotedName = "\"" + quotedName + "\"";
  }
  if (has(tmpl, "{id}") && !fullMatch(idPattern(), id))
    return fail("this action needs the player's ID (SteamID), which Mavol doesn't have for them");

  const std::string cleaned = clean(text);
  if ((action == "message" || action == "broadcast") && cleaned.empty())
    return fail("message is empty");

  const std::pair<std::string_view, std::string> values[] = {
      {"{name}", quotedName},
      {"{id}", std::string(id)},
      {"{qtext}", "\"" + cleaned + "\""},
      {"{text}", cleaned},
  };
  // One pass: inserted values are never scanned for placeholders again.
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [ph, value] : values) {
        if (tmpl.substr(i).starts_with(ph)) {
          out += value;
          i += ph.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return std::string(utf8::trim(out));
}

}  // namespace mavol::players
