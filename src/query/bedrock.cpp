/*
 * Gets a Bedrock server's player counts with one UDP datagram out and one back. The reply's size
 * and id are checked before its length field is read, and that length before the text is split at
 * semicolons. Counts are then taken by position. Nothing is sent twice, so a lost datagram ends in
 * the socket's error.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include "common/net.hpp"
#include "common/text.hpp"
#include "query/query.hpp"

namespace mavol::query {
namespace {

constexpr std::size_t kBedrockBuffer = 1500;
constexpr uint8_t kUnconnectedPing = 0x01;
constexpr uint8_t kUnconnectedPong = 0x1C;
// RakNet's offline-message magic.
constexpr char kMagic[16] = {'\x00', '\xFF', '\xFF', '\x00', '\xFE', '\xFE', '\xFE', '\xFE',
                             '\xFD', '\xFD', '\xFD', '\xFD', '\x12', '\x34', '\x56', '\x78'};
// Three zero bytes, then "MAVOL".
constexpr uint64_t kClientGuid = 0x0000004D41564F4CULL;
// Byte offset of the text length: id, time, server GUID and magic come first.
constexpr std::size_t kPongTextLenAt = 33;
// The length takes two bytes, so the text starts at 33 + 2.
constexpr std::size_t kPongTextAt = 35;

void putBE64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// On failure `out` keeps its value.
bool countFrom(std::string_view field, int& out) {
  auto v = parseInt(field);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
  out = static_cast<int>(*v);
  return true;
}

}  // namespace

Result<Info> BedrockPing(std::string_view address, std::chrono::milliseconds timeout) {
  auto conn = net::Conn::dial(address, timeout, {.kind = net::Kind::Udp});
  if (!conn) return fail(conn.error());
  // Counted afresh after the dial, so the exchange gets the full time-out.
  conn->setDeadline(net::Mono::now() + timeout);

  std::string ping;
  ping.push_back(static_cast<char>(kUnconnectedPing));
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  putBE64(ping, static_cast<uint64_t>(nowMs));
  ping.append(kMagic, sizeof kMagic);
  putBE64(ping, kClientGuid);
  if (auto w = conn->writeAll(ping); !w) return fail(w.error());

  char buf[kBedrockBuffer];
  auto n = conn->readSome(buf, sizeof buf);
  if (!n) return fail(n.error());
  std::string_view reply(buf, *n);
  // The size test comes first: it covers the id and both length bytes.
  if (reply.size() < kPongTextAt || static_cast<uint8_t>(reply[0]) != kUnconnectedPong)
    return fail("raknet: unexpected reply");
  // High byte first: 01 2C gives 300, so the reply needs at least 335 bytes. The casts stop bytes
  // from 0x80 up turning negative.
  std::size_t textLen = (static_cast<uint8_t>(reply[kPongTextLenAt]) << 8) |
                        static_cast<uint8_t>(reply[kPongTextLenAt + 1]);
  if (reply.size() < kPongTextAt + textLen) return fail("raknet: truncated");

  auto fields = split(reply.substr(kPongTextAt, textLen), ";");
  if (fields.size() < 6) return fail("raknet: short pong");
  Info info;
  if (!countFrom(fields[4], info.Players) || !countFrom(fields[5], info.Max))
    return fail("raknet: bad counts");
  // The port is optional: a missing or unreadable one leaves 0 and the counts still stand.
  if (fields.size() > 10 && !countFrom(fields[10], info.GamePort)) info.GamePort = 0;
  return info;
}

}  // namespace mavol::query
