/*
 * Asks a Minecraft server for its status over TCP and takes the player counts from the JSON it
 * returns. Handshake and status request leave in one write; the reply is then read as packet
 * length, packet id, text length and text, in that order. A small buffer lets the VarInts be read
 * byte by byte without a socket read for each. One deadline, set after the dial, covers the write
 * and all reads.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "common/json.hpp"
#include "common/net.hpp"
#include "common/text.hpp"
#include "query/query.hpp"
#include "query/wire.hpp"

namespace mavol::query {
namespace {

constexpr std::size_t kSlpReadBuffer = 4096;
// Bounds the length the server declares, before memory is reserved for it.
constexpr int32_t kSlpMaxStatus = 1 << 20;
// Any version: a server answers the status of every protocol.
constexpr int32_t kAnyProtocol = -1;
constexpr int32_t kNextStateStatus = 1;

// Unread bytes lie from pos_ up to len_; equal values mean the buffer is empty. The connection is
// borrowed and must outlive the reader.
class BufferedReader {
 public:
  explicit BufferedReader(net::Conn& c) : conn_(c) {}

  Result<uint8_t> byte() {
    if (pos_ == len_) {
      if (auto f = fill(); !f) return fail(f.error());
    }
    return static_cast<uint8_t>(buf_[pos_++]);
  }

  // Reserves n bytes at once, so the caller must bound n first. Buffered bytes are used before the
  // socket is read again.
  Result<std::string> exactly(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_) {
        if (auto f = fill(); !f) return fail(f.error());
      }
      std::size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  // Overwrites the buffer, so call it only when all of it is consumed. A close must be an error
  // here: with zero new bytes, exactly() would loop forever.
  Status fill() {
    auto n = conn_.readSome(buf_, sizeof buf_);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("slp: connection closed early");
    pos_ = 0;
    len_ = *n;
    return ok();
  }

  net::Conn& conn_;
  char buf_[kSlpReadBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

void putVarIntPacket(std::string& out, const std::string& payload) {
  writeVarInt(out, static_cast<int32_t>(payload.size()));
  out += payload;
}

// Unsigned values are compared as uint64_t, so one too big for int64_t cannot wrap to a negative
// count. Fractions and strings are refused.
bool intFrom(const Json& v, int& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(u);
    return true;
  }
  auto i = v.get<int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(i);
  return true;
}

}  // namespace

// The unsigned copy makes the shift bring in zeros, so negative values end too: -1 becomes FF FF
// FF FF 0F, and 300 becomes AC 02.
void writeVarInt(std::string& out, int32_t value) {
  auto u = static_cast<uint32_t>(value);
  while (u >= 0x80) {
    out.push_back(static_cast<char>((u & 0x7F) | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<char>(u));
}

Result<int32_t> readVarInt(const std::function<Result<uint8_t>()>& nextByte) {
  uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = nextByte();
    if (!b) return fail(b.error());
    // AC 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<uint32_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return static_cast<int32_t>(value);
  }
  return fail("slp: varint too long");
}

Result<Info> MinecraftSLP(std::string_view address, std::chrono::milliseconds timeout) {
  auto hp = net::splitHostPort(address);
  if (!hp) return fail(hp.error());
  // Used for the handshake and the result; the dial takes the address text itself. Port text that
  // is no number in 0..65535 leaves 0.
  int port = 0;
  if (auto p = parseInt(hp->second); p && *p >= 0 && *p <= 65535) port = static_cast<int>(*p);

  auto conn = net::Conn::dial(address, timeout);
  if (!conn) return fail(conn.error());
  conn->setDeadline(net::Mono::now() + timeout);

  std::string handshake;
  writeVarInt(handshake, 0);
  writeVarInt(handshake, kAnyProtocol);
  writeVarInt(handshake, static_cast<int32_t>(hp->first.size()));
  handshake += hp->first;
  handshake.push_back(static_cast<char>((port >> 8) & 0xFF));
  handshake.push_back(static_cast<char>(port & 0xFF));
  writeVarInt(handshake, kNextStateStatus);
  std::string out;
  putVarIntPacket(out, handshake);
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  out += std::string("\x01\x00", 2);  // status request
  if (auto w = conn->writeAll(out); !w) return fail(w.error());

  BufferedReader in(*conn);
  auto next = [&in] { return in.byte(); };
  if (auto length = readVarInt(next); !length) return fail(length.error());
  auto id = readVarInt(next);
  if (!id || *id != 0) return fail("slp: unexpected packet");
  auto textLen = readVarInt(next);
  // Tested while still signed: a negative length cast to size_t would be huge.
  if (!textLen || *textLen < 1 || *textLen > kSlpMaxStatus) return fail("slp: bad length");
  auto text = in.exactly(static_cast<std::size_t>(*textLen));
  if (!text) return fail(text.error());

  auto status = parseJson(*text);
  if (!status || !status->is_object()) return fail("slp: no player info");
  auto players = status->find("players");
  if (players == status->end() || !players->is_object()) return fail("slp: no player info");
  Info info;
  auto online = players->find("online");
  auto max = players->find("max");
  if (online == players->end() || max == players->end() || !intFrom(*online, info.Players) ||
      !intFrom(*max, info.Max))
    return fail("slp: no player info");
  info.GamePort = port;
  return info;
}

}  // namespace mavol::query
