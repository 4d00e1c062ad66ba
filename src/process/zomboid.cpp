/*
 * Gets a Project Zomboid server ready to start and returns the arguments its launch needs.
 * prepareZomboid first settles the admin password, then creates the ini if it is missing, updates
 * selected keys in it and fills the launch data. The password and the server name each go to both
 * the ini and the command line, so the two places must be given the same values. Settings are read
 * through the ZomboidDB callbacks, and files are reached from an open folder descriptor.
 */
#include "process/zomboid.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "database/db.hpp"
#include "process/bootstrap.hpp"

namespace mavol::process {

namespace {

constexpr int64_t kDefaultRconPort = 27015;
constexpr int64_t kDefaultSlots = 16;

int64_t zomboidRconPort(const database::Game& game) {
  return game.RCONPort == 0 ? kDefaultRconPort : game.RCONPort;
}

// Two digits are written per byte, so 12 bytes give 24 characters. getrandom may be interrupted or
// return fewer bytes than asked, hence the loop.
Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  // The unsigned type matters: a negative char would be formatted with a minus sign and break the
  // fixed width.
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

bool hasControlChars(std::string_view s) {
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 or more and pass; as negative chars they
  // would fall below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Result<std::string> zomboidAdminPassword(const ZomboidDB& db, int64_t serverId) {
  const std::string key = database::serverKey(serverId, "rcon_password");
  std::string stored = db.GetSettingDefault(key, "");
  if (!stored.empty()) {
    // A bad stored password stops the start with an error and is not replaced, so the user's
    // choice is not silently changed.
    if (hasControlChars(stored))
      return fail("the stored RCON password holds control characters — set a new one in Settings");
    return stored;
  }
  auto made = randomHex(12);
  if (!made) return fail(made.error().wrap("generate admin password"));
  // A password that could not be stored is not used, since the next start would find none and make
  // a different one.
  if (auto st = db.SetSetting(key, *made); !st) return fail(st.error().wrap("store admin password"));
  return made;
}

std::map<std::string, std::string> zomboidSettings(const ZomboidDB& db, int64_t serverId) {
  std::map<std::string, std::string> out;
  auto j = parseJson(db.GetSettingDefault(database::serverKey(serverId, "game_settings"), ""));
  if (!j || !j->is_object()) return out;
  // Values that are not strings are left out, so a stored "memory": 8 counts as absent and
  // zomboidMemory falls back to "4g".
  for (const auto& [k, v] : j->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

std::string zomboidMemory(const ZomboidDB& db, int64_t serverId) {
  static const RE2 memory("^[0-9]{1,6}[mMgG]$");
  auto settings = zomboidSettings(db, serverId);
  auto it = settings.find("memory");
  if (it == settings.end()) return "4g";
  std::string v(trimAscii(it->second));
  // " 8G " becomes "8g", while "8gb" and "8" do not match as a whole and give "4g".
  return RE2::FullMatch(v, memory) ? toLowerAscii(v) : "4g";
}

std::string zomboidServerName(const database::Server& server) {
  std::string name = replaceAll(sanitizeForDir(server.Name), " ", "_");
  return name.empty() ? "mavol" : name;
}

// With mods and backslash set, the text \A;B,A gives \A and \B: the last A is a repeat because
// pieces are compared after their backslashes are made uniform.
std::vector<std::string> splitModList(std::string_view text, bool mods, bool backslash) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  constexpr std::string_view kSeparators = "\t\n\r ,;";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t b = text.find_first_not_of(kSeparators, pos);
    if (b == std::string_view::npos) break;
    size_t e = text.find_first_of(kSeparators, b);
    if (e == std::string_view::npos) e = text.size();
    std::string piece(text.substr(b, e - b));
    pos = e;
    if (mods) {
      // A piece made of backslashes alone is erased whole, as the search returns npos, and is then
      // dropped.
      piece.erase(0, piece.find_first_not_of('\\'));
      if (piece.empty()) continue;
      if (backslash) piece.insert(piece.begin(), '\\');
    }
    if (seen.insert(piece).second) out.push_back(std::move(piece));
  }
  return out;
}

Status upsertFlatIni(int rootFd, const std::string& rel, const std::map<std::string, std::string>& values) {
  auto read = files::readBeneath(rootFd, rel);
  if (!read) return fail(read.error());
  // A missing file is an error here, which is why prepareZomboid creates the ini first.
  if (!*read) return fail(Error(files::errnoText("open", rel, ENOENT), ErrorKind::NotFound));
  std::string_view text = **read;
  const std::string sep = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  // An empty file starts with no lines, so the appended keys are not preceded by a blank one.
  if (!text.empty()) lines = split(text, sep);

  std::set<std::string> written;
  for (auto& line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(trimAscii(std::string_view(line).substr(0, eq)));
    auto it = values.find(key);
    // Keys are compared without surrounding spaces, so " Mods = x" is rewritten as "Mods=y". A
    // later line with the same key stays as it was.
    if (it == values.end() || written.contains(key)) continue;
    line = key + "=" + it->second;
    written.insert(key);
  }
  auto append = [&](const std::string& key, const std::string& value) {
    // The insert fails for a key already rewritten or appended, which lets the last loop run over
    // all values without doubling any.
    if (written.insert(key).second) lines.push_back(key + "=" + value);
  };
  for (const char* key : {"WorkshopItems", "Mods"})
    if (auto it = values.find(key); it != values.end()) append(key, it->second);
  for (const auto& [k, v] : values) append(k, v);

  return files::writeBeneath(rootFd, rel, join(lines, sep) + sep, 0644);
}

Result<ZomboidLaunch> prepareZomboid(const ZomboidDB& db, const database::Server& server,
                                     const database::Game& game, int folderFd,
                                     const std::string& gameFolder) {
  auto password = zomboidAdminPassword(db, server.ID);
  if (!password) return fail(password.error());
  auto settings = zomboidSettings(db, server.ID);
  auto version = settings.find("gameVersion");
  const bool b41 = version != settings.end() && version->second == "b41";

  // The server folder is the root; nothing beneath it is reached through a link, so neither the
  // password nor an outside file's content can travel through one.
  const std::string name = zomboidServerName(server);
  auto root = [&]() -> Result<files::Fd> {
    if (folderFd >= 0) {
      // The duplicate gives this function a descriptor of its own, so folderFd stays open for the
      // caller.
      files::Fd own(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
      if (!own) return fail(files::errnoText("dup", server.Directory, errno));
      return own;
    }
    if (auto d = files::makeDirs(server.Directory, 0755); !d) return fail(d.error());
    return files::openFolder(server.Directory);
  }();
  if (!root) return fail(root.error().wrap("create Zomboid config dir"));
  auto configDir = files::openFolderNoFollow(root->get(), "Zomboid/Server", true);
  if (!configDir) return fail(configDir.error().wrap("create Zomboid config dir"));

  const std::string ini = name + ".ini";
  const int64_t port = server.Port == 0 ? game.DefaultPort : server.Port;
  const int64_t rconPort = zomboidRconPort(game);
  std::string publicName(trimAscii(server.Name));
  if (publicName.empty()) publicName = "Mavol Project Zomboid";
  // The file holds the admin password, so only its owner may read it.
  auto created = writeIfMissingAt(
      configDir->get(), ini,
      [&]() -> Result<std::string> {
        // Port 16261 gives DefaultPort 16261 and UDPPort 16262; a MaxPlayers of 0 or less becomes
        // 16.
        return fmt::format(
            "PublicName={}\nDefaultPort={}\nUDPPort={}\nMaxPlayers={}\nRCONPort={}\n"
            "RCONPassword={}\nPublic=false\n",
            publicName, port, port + 1, server.MaxPlayers > 0 ? server.MaxPlayers : kDefaultSlots,
            rconPort, *password);
      },
      0600);
  if (!created) return fail(created.error());

  // These keys are written at each start, so a changed password or mod list reaches an existing
  // ini. A setting that is absent leaves its line alone; one that is present but empty clears the
  // value.
  std::map<std::string, std::string> values{{"RCONPassword", *password}};
  if (auto it = settings.find("workshopItems"); it != settings.end())
    values["WorkshopItems"] = join(splitModList(it->second, false, false), ";");
  if (auto it = settings.find("mods"); it != settings.end())
    values["Mods"] = join(splitModList(it->second, true, !b41), ";");
  if (auto st = upsertFlatIni(root->get(), "Zomboid/Server/" + ini, values); !st)
    return fail(st.error().wrap("update " + ini));

  ZomboidLaunch launch;
  launch.JVM = {"-Xmx" + zomboidMemory(db, server.ID)};
  // The ini was written to Zomboid/Server in the server folder, so gameFolder must lead to that
  // same folder for the game to find it under -cachedir by its -servername.
  const std::string cacheDir = paths::join(gameFolder.empty() ? server.Directory : gameFolder, "Zomboid");
  launch.Extra = {"-cachedir=" + cacheDir, "-servername", name, "-adminpassword", *password};
  launch.B41 = b41;
  if (b41) launch.B41Template = std::string(kZomboidB41Line);
  launch.Password = *password;
  launch.RCONPort = rconPort;
  return launch;
}

}  // namespace mavol::process
