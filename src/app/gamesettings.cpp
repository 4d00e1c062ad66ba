// Game settings of a server: read and saved by the page, applied to the game's files and command
// line before every start, and the Bedrock network transport.

#include "app/gamesettings.hpp"

#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/firewallrules.hpp"
#include "app/install.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "gamesettings/configwriters.hpp"
#include "process/bootstrap.hpp"
#include "gamesettings/schema.hpp"
#include "gamesettings/values.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

namespace {

using database::Game;
using database::Server;
using gamesettings::GameSetting;
using files::openFolder;
using gamesettings::kSecretMask;

// Compared exactly with a game's slug to pick out Bedrock in the transport step, the save and the
// start.
constexpr std::string_view kBedrock = "minecraft-bedrock";

// Text that is not a JSON object gives an empty map, and members that are not strings are dropped:
// {"a":"1","b":2} yields only a.
std::map<std::string, std::string> parseValues(std::string_view text) {
  std::map<std::string, std::string> out;
  if (auto j = parseJson(text); j && j->is_object())
    for (const auto& [k, v] : j->items())
      if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Keeps the order of the array and skips entries that are not strings; text that is not an array
// gives an empty list.
std::vector<std::string> parseKeyList(std::string_view text) {
  std::vector<std::string> out;
  if (auto j = parseJson(text); j && j->is_array())
    for (const auto& v : *j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Port 0 stands for the game's default port, and a player limit of 0 or less becomes "20". An
// unknown binding gives an empty string, which settingItems leaves out.
std::string coreValue(std::string_view binding, const Server& server, const Game& game) {
  if (binding == "port") return std::to_string(server.Port == 0 ? game.DefaultPort : server.Port);
  if (binding == "maxPlayers") return server.MaxPlayers <= 0 ? "20" : std::to_string(server.MaxPlayers);
  if (binding == "serverName") return server.Name;
  return "";
}

bool isSealed(std::string_view v) { return v.starts_with(secretbox::kSealedPrefix); }

// Points at the schema entry instead of copying it, so that entry must outlive the item.
struct SettingItem {
  const GameSetting* setting;
  std::string value;
};

// What a start applies: core-bound settings from the record, the user's values (unsealed) and
// the defaults that must be written again. Unsealing failures are logged when `logFailures`.
std::vector<SettingItem> settingItems(Core& core, const Server& server, const Game& game,
                                      const std::map<std::string, std::string>& stored,
                                      const std::vector<std::string>& resetList, bool logFailures) {
  std::set<std::string> reset(resetList.begin(), resetList.end());
  std::vector<SettingItem> items;
  for (const GameSetting& s : gamesettings::gameSettingsSchema(game.Slug)) {
    // A core-bound setting takes its value from the server record alone; a value stored under its
    // key is ignored.
    if (!s.Core.empty()) {
      std::string v = coreValue(s.Core, server, game);
      if (!v.empty()) items.push_back({&s, std::move(v)});
      continue;
    }
    auto it = stored.find(s.Key);
    // A stored value equal to the default counts as not set, so it is applied only if the reset
    // list names it.
    bool set = it != stored.end() && it->second != s.Default;
    if (!set) {
      // The identity the config-file rows' folder belongs to is always on the command line.
      if (game.Slug == "rust" && s.Key == "server.identity") items.push_back({&s, s.Default});
      else if (reset.contains(s.Key)) items.push_back({&s, s.Default});
      continue;
    }
    std::string v = it->second;
    if (isSealed(v)) {
      // A missing box is handled like a failed opening: the setting is left out, so sealed text
      // never reaches the game's files or command line.
      auto opened = core.box ? core.box->Open(v) : Result<std::string>(fail("no key"));
      if (!opened) {
        if (logFailures)
          (void)core.db->Log("warn",
                            fmt::format("Game setting {} couldn't be unsealed and was not applied", quote(s.Key)),
                            server.ID);
        continue;
      }
      v = std::move(*opened);
    }
    items.push_back({&s, std::move(v)});
  }
  return items;
}

}  // namespace

// Example: the start read keys a and b and applied both, then a save changed b and added c. The
// list is now a, b, c; only a still has the value that was read, so b and c are left.
std::vector<std::string> remainingResetKeys(const ResetState& read, const std::set<std::string>& applied,
                                            const ResetState& now) {
  // An absent key gives an empty optional, which differs from a stored empty string, so removing a
  // value also counts as a change.
  auto valueIn = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::optional<std::string>() : it->second;
  };
  std::set<std::string> done;
  for (const auto& k : read.keys)
    if (applied.contains(k) && valueIn(read.values, k) == valueIn(now.values, k)) done.insert(k);
  std::vector<std::string> left = now.keys;
  std::erase_if(left, [&](const std::string& k) { return done.contains(k); });
  return left;
}

// --- Bedrock transport -------------------------------------------------------------------------

Status writeBedrockTransport(int folderFd, std::string_view transport, int port) {
  gamesettings::ConfigFiles file(folderFd);
  auto present = file.exists("server.properties");
  // A lookup that fails ends the same way as a missing file: nothing is written and the result is
  // ok.
  if (!present || !*present) return ok();
  if (auto st = file.writeConfigValue("server.properties", "properties", "transport", transport); !st) return st;
  // The port is pinned for NetherNet only; with another transport, a "server-udp-ports" line
  // already in the file is not touched here.
  if (transport == "nethernet" && port > 0)
    if (auto st = file.writeConfigValue("server.properties", "properties", "server-udp-ports", std::to_string(port));
        !st)
      return st;
  return file.flush();
}

// Reads line by line up to the first match, skipping blank lines and those starting with '#'. The
// key must match exactly, while spaces around key and value are dropped: " transport = nethernet "
// gives "nethernet".
std::string readProperty(const std::string& file, std::string_view key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  while (true) {
    line.clear();
    char c;
    bool ended = false;
    // Read one character at a time so that the length limit holds while the line grows: 65536
    // characters are accepted, one more ends the search.
    while (in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() == kMaxLine) return "";  // a longer line ends the reading
      line += c;
    }
    auto t = trimAscii(line);
    if (!t.empty() && t[0] != '#') {
      size_t eq = t.find('=');
      // Splits at the first '=', so a value may contain further ones: "a=b=c" gives "b=c" for key
      // a.
      if (eq != std::string_view::npos && trimAscii(t.substr(0, eq)) == key) return std::string(trimAscii(t.substr(eq + 1)));
    }
    // Checked after the line is examined, so a last line without a newline is still searched.
    if (!ended) return "";
  }
}

bool bedrockUsesNetherNet(const std::string& folder) {
  return equalFoldAscii(readProperty(paths::join(folder, "server.properties"), "transport"), "nethernet");
}

// Anything but "nethernet", compared without regard to case, falls back to "raknet", including a
// setting that was never stored.
std::string GameSettings::bedrockTransportChoice(int64_t id) {
  auto stored = gameSettingValues(id);
  auto it = stored.find("transport");
  return it != stored.end() && equalFoldAscii(trimAscii(it->second), "nethernet") ? "nethernet" : "raknet";
}

// The slug and directory are checked before the descriptor is used, so callers need a valid one
// only for a Bedrock server with a directory.
Status GameSettings::bedrockTransport(const Server& server, const Game& game, int folderFd) {
  if (game.Slug != kBedrock || server.Directory.empty()) return ok();
  return writeBedrockTransport(folderFd, bedrockTransportChoice(server.ID),
                               server.Port == 0 ? game.DefaultPort : server.Port);
}

// --- the settings service ----------------------------------------------------------------------

std::map<std::string, std::string> GameSettings::gameSettingValues(int64_t id) {
  auto text = core_.db->GetSetting(database::serverKey(id, "game_settings"));
  return text ? parseValues(*text) : std::map<std::string, std::string>{};
}

Result<Json> GameSettings::GetGameSettings(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto sg = core_.serverGame(id);
  if (!sg) return fail(sg.error());
  auto stored = gameSettingValues(id);
  Json out = Json::array();
  for (const GameSetting& s : gamesettings::gameSettingsSchema(sg->second.Slug)) {
    if (!s.Core.empty()) continue;
    auto it = stored.find(s.Key);
    std::string value = it != stored.end() ? it->second : s.Default;
    // Only a value that is not empty is masked, so the page can still show that no password is
    // set. SetGameSettings recognises the same mask when it comes back.
    if (s.Type == "password" && !value.empty()) value = std::string(kSecretMask);
    Json field = gamesettings::toJson(s);
    field["value"] = std::move(value);
    out.push_back(std::move(field));
  }
  return out;
}

// Every value is checked and sealed before the first write to the store, so one refused value
// leaves the stored settings as they were. The values and the reset list are saved next, and only
// then are the files touched.
Status GameSettings::SetGameSettings(int64_t id, const std::map<std::string, std::string>& values) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto sg = core_.serverGame(id);
  if (!sg) return fail(sg.error());
  const auto& [server, game] = *sg;
  // Bedrock's values go into server.properties at once: while a restore, install or deletion
  // holds the folder, nothing is saved.
  std::optional<Core::ClaimedServer> bedrock;
  if (game.Slug == kBedrock) {
    auto claimed = core_.claimServer(id, ServerClaims::Kind::Change);
    if (!claimed) return fail(claimed.error());
    if (!claimed->granted()) return fail(claimed->refusal());
    bedrock.emplace(std::move(*claimed));
  }
  auto schema = gamesettings::gameSettingsSchema(game.Slug);
  // The map borrows from schema, which must stay alive and unchanged while it is used.
  std::map<std::string_view, const GameSetting*> byKey;
  for (const auto& s : schema) byKey.emplace(s.Key, &s);
  // Held from reading the stored values until both records are written, so a start never reads new
  // values with an old reset list.
  std::unique_lock resetLock(resetListMu_);
  const auto stored = gameSettingValues(id);

  // next holds what will be stored, with passwords sealed; plain holds the readable values sent by
  // the page, without masked passwords, for comparison with the defaults.
  std::map<std::string, std::string> next, plain;
  for (const auto& [key, value] : values) {
    auto it = byKey.find(key);
    if (it == byKey.end() || !it->second->Core.empty()) continue;
    const GameSetting& s = *it->second;
    // The mask means the password was not edited, so the stored text is carried over as it is.
    // With nothing stored the key is left out and the default stays in force.
    if (s.Type == "password" && value == kSecretMask) {
      if (auto old = stored.find(key); old != stored.end()) next[key] = old->second;
      continue;
    }
    if (auto st = gamesettings::checkValue(game.Slug, s, value); !st) return st;
    plain[key] = value;
    if (s.Type == "password" && !value.empty()) {
      auto sealed = core_.sealSecret(key, value);
      if (!sealed) return fail(sealed.error());
      next[key] = std::move(*sealed);
    } else {
      next[key] = value;
    }
  }

  // A config-file value set back to its default is written once more, with the default, at the
  // next start; otherwise the file would keep the value the page no longer shows.
  auto resetKey = database::serverKey(id, "game_settings_reset");
  // Starts from the existing list, since keys noted by earlier saves may still wait for a start.
  std::vector<std::string> reset = parseKeyList(core_.db->GetSettingDefault(resetKey, ""));
  std::set<std::string> noted(reset.begin(), reset.end());
  for (const auto& s : schema) {
    // A key already noted stays noted even if it now gets another value: the next start applies
    // that value and then takes the key off the list.
    if (s.Apply.Kind != "configfile" || !s.Core.empty() || noted.contains(s.Key)) continue;
    auto old = stored.find(s.Key);
    if (old == stored.end()) continue;
    std::string oldPlain = old->second;
    if (isSealed(oldPlain)) {
      auto opened = core_.box ? core_.box->Open(oldPlain) : Result<std::string>(fail("sealed"));
      oldPlain = opened ? *opened : std::string(kSecretMask);  // unopenable: differs from any default
    }
    if (oldPlain == s.Default) continue;
    auto now = plain.find(s.Key);
    bool kept = next.contains(s.Key) && now == plain.end();  // the mask kept the stored value
    // Example: the default is 10 and 20 is stored. Saving 10, or leaving the key out, notes the
    // key; saving 30 does not, because the start writes 30 anyway.
    if (!kept && (now == plain.end() || now->second == s.Default)) {
      reset.push_back(s.Key);
      noted.insert(s.Key);
    }
  }

  Json obj = Json::object();
  for (const auto& [k, v] : next) obj[k] = v;
  if (auto st = core_.db->SetSetting(database::serverKey(id, "game_settings"), dumpJson(obj)); !st) return st;
  if (auto st = core_.db->SetSetting(resetKey, reset.empty() ? "" : dumpJson(Json(reset))); !st) return st;
  // The steps below no longer touch the reset list, so a start need not wait for them.
  resetLock.unlock();

  if (game.Slug == "project-zomboid") return core_.db->SetServerSteamBranch(id, Install::zomboidBranch(next));
  if (bedrock) {
    // Read again because the first record was fetched before the claim was granted and may be out
    // of date. The values are already stored, so a failure here is not reported.
    auto fresh = core_.db->GetServer(id);
    if (!fresh) return ok();
    // Written in the folder opened and checked here. One not there (no folder yet, a disk
    // unmounted) gets nothing now: the next start writes the stored choice.
    if (auto folder = core_.folders.open(*fresh, false)) {
      if (auto st = bedrockTransport(*fresh, game, folder->get()); !st) return st;
      // An error here does not undo the save: the stored values remain and the next start applies
      // them.
      if (auto there = core_.folders.stillAt(*fresh, folder->get()); !there) return there;
    }
    // Reached even when the folder could not be opened, but not when the write or the check after
    // it failed.
    firewall_.offerFirewall(id);
  }
  return ok();
}

// Works in order: transport, a snapshot of values and reset list, config files, the reset list
// again, and last the launch fragments. A failure ends it there, so later records keep their old
// content.
Status GameSettings::applyGameSettings(const Server& server, const Game& game, int folderFd) {
  if (auto st = bedrockTransport(server, game, folderFd); !st)
    return fail("couldn't set the Bedrock network transport: " + st.error().message);
  auto schema = gamesettings::gameSettingsSchema(game.Slug);
  if (schema.empty()) return ok();

  auto resetKey = database::serverKey(server.ID, "game_settings_reset");
  // The lock covers only the reading. Saves can come in while files are written, which is why the
  // state is read again before the reset list is shortened.
  auto readState = [&] {
    std::lock_guard resetLock(resetListMu_);
    return ResetState{parseKeyList(core_.db->GetSettingDefault(resetKey, "")), gameSettingValues(server.ID)};
  };
  const ResetState read = readState();
  std::vector<SettingItem> items = settingItems(core_, server, game, read.values, read.keys, true);

  bool writesFiles = false;
  for (const auto& it : items) writesFiles = writesFiles || it.setting->Apply.Kind == "configfile";
  std::optional<files::Fd> home;
  int root = -1;
  if (writesFiles && !process::usesHomeConfig(game.Slug)) {
    // A folder is demanded only when there is a config file to write; a game with launch arguments
    // alone passes without one.
    if (folderFd < 0) return fail("server has no directory configured");
    root = folderFd;
  } else if (writesFiles) {
    if (auto folder = settingsFolder(server, game)) {
      auto r = openFolder(*folder);
      if (!r) return fail(r.error());
      // home owns the descriptor and root only borrows it, so home is declared outside this block
      // to outlive the file writes.
      home = std::move(*r);
      root = home->get();
    } else {
      // Without its first-run files the game has nothing to apply them to; the start reports
      // the first-run failure itself.
      std::erase_if(items, [](const SettingItem& it) { return it.setting->Apply.Kind == "configfile"; });
    }
  }
  gamesettings::ConfigFiles files(root);
  // A failed flush names a file, not a setting; this map gives the last setting applied to that
  // file, whose label goes into the error.
  std::map<std::string, const GameSetting*> lastWriter;
  auto applyError = [](const GameSetting& s, const Error& e) {
    return fail(fmt::format("couldn't apply setting {}: {}", quote(s.Label), e.message));
  };
  std::vector<std::string> fragments;
  std::set<std::string> applied;
  for (const auto& [s, value] : items) {
    if (s->Apply.Kind == "launcharg") {
      if (auto f = gamesettings::renderArgFragment(value, *s); !f.empty()) fragments.push_back(std::move(f));
    } else if (s->Apply.Kind == "configfile") {
      // Before the install, Bedrock's server.properties is the archive's to create.
      if (game.Slug == kBedrock && s->Apply.File == "server.properties") {
        auto present = files.exists(s->Apply.File);
        if (!present) return applyError(*s, present.error());
        // Skipped without being added to applied, so a reset key for this file waits for a later
        // start.
        if (!*present) continue;
      }
      // On failure the changes made so far are still flushed, but the error reported is that of
      // the setting that failed.
      if (auto st = files.apply(*s, value); !st) {
        (void)files.flush();
        return applyError(*s, st.error());
      }
      lastWriter[s->Apply.File] = s;
      applied.insert(s->Key);
    }
  }
  std::string failed;
  // The reset list is shortened only after this succeeds, so a failed flush leaves every key to be
  // written again.
  if (auto st = files.flush(&failed); !st) return applyError(*lastWriter.at(failed), st.error());
  if (!read.keys.empty()) {
    std::lock_guard resetLock(resetListMu_);
    auto left = remainingResetKeys(read, applied,
                                   {parseKeyList(core_.db->GetSettingDefault(resetKey, "")), gameSettingValues(server.ID)});
    if (auto st = core_.db->SetSetting(resetKey, left.empty() ? "" : dumpJson(Json(left))); !st) return st;
  }

  // The fragments may contain passwords that settingItems unsealed, so the whole text is sealed
  // again where there is a box. It is stored even without fragments, replacing the arguments of
  // the previous start.
  std::string vars = dumpJson(Json{{"gameSettings", join(fragments, " ")}});
  if (core_.box) {
    auto sealed = core_.box->Seal(vars);
    if (!sealed) return fail(sealed.error());
    vars = std::move(*sealed);
  }
  return core_.db->SetSetting(database::serverKey(server.ID, "launchvars"), vars);
}

// Chooses the items as applyGameSettings does but writes nothing, and a value that cannot be
// unsealed is left out without a log entry.
std::vector<std::string> GameSettings::launchFragments(const Server& server, const Game& game) {
  auto resetList = parseKeyList(core_.db->GetSettingDefault(database::serverKey(server.ID, "game_settings_reset"), ""));
  std::vector<std::string> fragments;
  for (const auto& [s, value] : settingItems(core_, server, game, gameSettingValues(server.ID), resetList, false))
    if (s->Apply.Kind == "launcharg")
      if (auto f = gamesettings::renderArgFragment(value, *s); !f.empty()) fragments.push_back(std::move(f));
  return fragments;
}

void GameSettings::registerOps(Registry& reg) {
  reg.add("GetGameSettings", [this](int64_t id) { return GetGameSettings(id); });
  reg.add("SetGameSettings", [this](int64_t id, const Json& values) -> Status {
    if (!values.is_object()) return fail("argument 2 must be an object");
    std::map<std::string, std::string> m;
    // Values that are not strings are kept as their JSON text: the number 25 becomes "25" and true
    // becomes "true".
    for (const auto& [k, v] : values.items()) m[k] = v.is_string() ? v.get<std::string>() : dumpJson(v);
    return SetGameSettings(id, m);
  });
}

}  // namespace mavol::app
