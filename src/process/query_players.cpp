// Query probes as a player source: where each game answers, and the probe itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "process/players.hpp"
#include "query/query.hpp"

namespace mavol::process {

namespace {

// A file of exactly 1,048,576 bytes is still read; one byte more gives nullopt.
constexpr size_t kMaxConfigBytes = 1 << 20;

// A config file of the server folder; nullopt when it is missing, unreadable, too large, not a
// regular file, or reached through a link that leads out of the folder.
std::optional<std::string> readServerFile(const std::string& folder, std::string_view name) {
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, since the file type is known
  // only after the fstat below.
  auto fd = paths::openBeneath(root, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ::close(root);
  if (!fd) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kMaxConfigBytes) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // A read may return less than asked, so the loop goes on up to the size fstat gave. If the
    // file shrank or a read fails, the part already read is returned.
    while (got < text.size()) {
      ssize_t n = ::read(*fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  ::close(*fd);
  return out;
}

// A port from a top-level JSON member: a number (a fraction cut toward zero) in the port range,
// else 0.
int64_t jsonPort(const Json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  double v = std::trunc(it->get<double>());
  // The range is checked before the cast because a double too large for int64_t has no defined
  // conversion. 0.9 is cut to 0 and refused; 65535.7 is cut to 65535 and accepted.
  return v >= 1 && v <= 65535 ? static_cast<int64_t>(v) : 0;
}

const RE2& sevenDaysPort() {
  static const RE2 re(R"re(name="ServerPort"\s+value="(\d+)")re");
  return re;
}

}  // namespace

// Pairs the port to ask with the game ports that QueryPlayers accepts in a reply. A zero port or a
// slug with no branch here gives an empty target.
QueryTarget ResolveQueryTarget(const database::Server& server, const database::Game& game) {
  const int64_t p = server.Port != 0 ? server.Port : game.DefaultPort;
  if (p == 0) return {};
  const std::string_view slug = game.Slug;
  if (slug == "minecraft-java") return {"slp", p, {p}};
  if (slug == "minecraft-bedrock") return {"bedrock", p, {p}};
  if (detail::sourceGame(slug)) return {"a2s", p, {p}};
  if (slug == "rust" || slug == "valheim" || slug == "conan-exiles" || slug == "killing-floor-2" ||
      slug == "sons-of-the-forest" || slug == "ark-survival-evolved")
    return {"a2s", p + 1, {p, p + 1}};
  if (slug == "enshrouded") {
    Json doc;
    if (auto text = readServerFile(server.Directory, "enshrouded_server.json"))
      if (auto parsed = parseJson(*text)) doc = std::move(*parsed);
    // With no usable file jsonPort gives 0 for both keys, so p = 15637 leads to q = 15637 and g =
    // 15636.
    const int64_t q = jsonPort(doc, "queryPort") > 0 ? jsonPort(doc, "queryPort") : p;
    const int64_t g = jsonPort(doc, "gamePort") > 0 ? jsonPort(doc, "gamePort") : q - 1;
    return {"a2s", q, {g, q}};
  }
  if (slug == "7-days-to-die") {
    int64_t g = p;
    if (auto text = readServerFile(server.Directory, "serverconfig.xml")) {
      int port = 0;
      // Too many digits for an int make the match itself fail, and 0 or 70000 fail the range
      // check; either way the server's port stays.
      if (RE2::PartialMatch(*text, sevenDaysPort(), &port) && port >= 1 && port <= 65535) g = port;
    }
    return {"a2s", g, {g, g + 1, g + 2}};
  }
  return {};
}

std::optional<int64_t> QueryPlayers(const QueryTarget& target, std::string_view host) {
  using Probe = Result<query::Info> (*)(std::string_view, std::chrono::milliseconds);
  Probe probe = nullptr;
  if (target.Kind == "a2s") probe = query::A2SInfo;
  else if (target.Kind == "slp") probe = query::MinecraftSLP;
  else if (target.Kind == "bedrock") probe = query::BedrockPing;
  if (!probe || target.Port == 0) return std::nullopt;
  auto info = probe(fmt::format("{}:{}", host, target.Port), query::kProbeTimeout);
  if (!info) return std::nullopt;
  const auto& ports = target.GamePorts;
  // A zero GamePort means the reply named none, which is accepted. A port outside the list is
  // taken as another server's answer, so its count is dropped.
  if (info->GamePort != 0 && !ports.empty() &&
      std::find(ports.begin(), ports.end(), info->GamePort) == ports.end())
    return std::nullopt;
  return info->Players;
}

}  // namespace mavol::process
