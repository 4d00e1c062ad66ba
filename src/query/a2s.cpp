/*
 * Asks a game server for its player counts over UDP with the Source A2S_INFO query. A2SInfo sends
 * the request, repeats it with the server's challenge when one comes back, and hands the body of
 * an info reply to parseA2SInfo. That function walks the fields in wire order through Reader, so
 * no field can be left out or moved.
 */
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "common/net.hpp"
#include "query/query.hpp"
#include "query/wire.hpp"

namespace mavol::query {

// The explicit length of 24 covers the four 0xFF bytes and the 20 characters of text; the
// protocol's closing zero byte is added after them.
const std::string kA2SRequest = std::string("\xFF\xFF\xFF\xFFTSource Engine Query", 24) + '\0';

namespace {

constexpr std::size_t kA2SBuffer = 1400;
constexpr int kA2SAttempts = 3;
// The Ship's reply carries other fields after the four single bytes.
constexpr int kTheShipAppId = 2400;

// Each method checks the length first and leaves the view unchanged on failure, so a short reply
// is not read past its end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool byte(uint8_t& out) {
    if (s_.empty()) return false;
    out = static_cast<uint8_t>(s_.front());
    s_.remove_prefix(1);
    return true;
  }
  bool u16(uint16_t& out) {
    if (s_.size() < 2) return false;
    // The low byte comes first: 0x87 0x69 is 0x6987, or 27015.
    out = static_cast<uint16_t>(static_cast<uint8_t>(s_[0]) | (static_cast<uint8_t>(s_[1]) << 8));
    s_.remove_prefix(2);
    return true;
  }
  bool skipString() {
    auto nul = s_.find('\0');
    if (nul == std::string_view::npos) return false;
    s_.remove_prefix(nul + 1);
    return true;
  }

 private:
  std::string_view s_;
};

}  // namespace

Result<Info> parseA2SInfo(std::string_view body) {
  Reader r(body);
  uint8_t protocol;
  if (!r.byte(protocol)) return fail("a2s: end of input");
  for (int i = 0; i < 4; ++i)
    if (!r.skipString()) return fail("a2s: truncated");
  uint16_t appId;
  uint8_t players, maxPlayers, bots;
  if (!r.u16(appId) || !r.byte(players) || !r.byte(maxPlayers) || !r.byte(bots))
    return fail("a2s: truncated");

  Info info;
  // Ten players with three bots give 7. A bot count above the player count is not subtracted,
  // which keeps the result from going negative.
  info.Players = (bots > 0 && bots <= players) ? players - bots : players;
  info.Max = maxPlayers;
  info.Bots = bots;

  // Everything past the counts is optional: a short reply still gives them.
  uint8_t skipped;
  for (int i = 0; i < 4; ++i)
    if (!r.byte(skipped)) return info;
  if (appId == kTheShipAppId) return info;
  if (!r.skipString()) return info;
  uint8_t flag;
  if (!r.byte(flag)) return info;
  uint16_t port;
  if ((flag & 0x80) && r.u16(port)) info.GamePort = port;
  return info;
}

Result<Info> A2SInfo(std::string_view address, std::chrono::milliseconds timeout) {
  auto conn = net::Conn::dial(address, timeout, {.kind = net::Kind::Udp});
  if (!conn) return fail(conn.error());
  // One deadline covers all attempts, so challenges cannot stretch the wait.
  conn->setDeadline(net::Mono::now() + timeout);

  std::string request = kA2SRequest;
  char buf[kA2SBuffer];
  for (int attempt = 0; attempt < kA2SAttempts; ++attempt) {
    if (auto w = conn->writeAll(request); !w) return fail(w.error());
    auto n = conn->readSome(buf, sizeof buf);
    if (!n) return fail(n.error());
    std::string_view reply(buf, *n);
    if (reply.size() <= 4 || reply.substr(0, 4) != "\xFF\xFF\xFF\xFF")
      return fail("a2s: unexpected reply (split or malformed)");
    auto header = static_cast<uint8_t>(reply[4]);
    if (header == 'A') {
      if (reply.size() < 9) return fail("a2s: short challenge");
      // Built from the plain request each time, so a new challenge replaces the old one.
      request = kA2SRequest + std::string(reply.substr(5, 4));
      continue;
    }
    if (header == 'I') return parseA2SInfo(reply.substr(5));
    return fail(fmt::format("a2s: unexpected header 0x{:02x}", header));
  }
  return fail("a2s: too many challenges");
}

}  // namespace mavol::query
