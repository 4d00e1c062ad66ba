#include "rcon/rcon.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "common/net.hpp"

namespace mavol::rcon {
namespace {

using Mono = net::Mono;

constexpr int32_t kAuthId = 1;
constexpr int32_t kCommandId = 2;
constexpr int32_t kTypeAuth = 3;
constexpr int32_t kTypeCommand = 2;
constexpr int32_t kTypeResponse = 0;

// Reads whole packets, and tells a close between packets from one inside a packet.
class Conn {
 public:
  explicit Conn(net::Conn c) : conn_(std::move(c)) {}

  void setDeadline(Mono::time_point d) { conn_.setDeadline(d); }

  Status writeAll(std::string_view bytes) { return conn_.writeAll(bytes); }

  // Exactly n bytes before the deadline.
  Status readFull(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = conn_.readSome(out + got, n - got);
      if (!r) return fail(r.error());
      if (*r == 0) {
        if (got == 0 && !midPacket_)
          return fail(fmt::format("read from {}: connection closed", conn_.address()));
        return fail(fmt::format("read from {}: connection closed mid-packet", conn_.address()));
      }
      got += *r;
    }
    return ok();
  }

  void setMidPacket(bool v) { midPacket_ = v; }

 private:
  net::Conn conn_;
  bool midPacket_ = false;
};

void putLE32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

int32_t getLE32(const char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

struct Packet {
  int32_t id = 0;
  int32_t type = 0;
  std::string body;
};

// Size and payload in one write: some servers mis-read a packet whose size arrives alone.
Status writePacket(Conn& c, int32_t id, int32_t type, std::string_view body) {
  std::string buf;
  buf.reserve(4 + 8 + body.size() + 2);
  putLE32(buf, static_cast<int32_t>(4 + 4 + body.size() + 2));
  putLE32(buf, id);
  putLE32(buf, type);
  buf.append(body);
  buf.append(2, '\0');
  return c.writeAll(buf);
}

Result<Packet> readPacket(Conn& c) {
  char head[4];
  c.setMidPacket(false);
  if (auto r = c.readFull(head, 4); !r) return fail(r.error());
  int32_t size = getLE32(head);
  if (size < kMinPacketSize || size > kMaxPacketSize)
    return fail(fmt::format("invalid RCON packet size {}", size));
  std::string rest(static_cast<size_t>(size), '\0');
  c.setMidPacket(true);
  if (auto r = c.readFull(rest.data(), rest.size()); !r) return fail(r.error());
  Packet p;
  p.id = getLE32(rest.data());
  p.type = getLE32(rest.data() + 4);
  // The two terminator bytes are dropped unchecked: servers disagree on them.
  p.body = rest.substr(8, rest.size() - 10);
  return p;
}

std::string trimReply(std::string_view s) {
  auto junk = [](char ch) {
    return ch == '\0' || ch == ' ' || ch == '\r' || ch == '\n' || ch == '\t';
  };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::string> Exec(std::string_view address, std::string_view password,
                         std::string_view command, const Timeouts& timeouts) {
  // Each packet goes out at once; the server answers packet by packet.
  auto sock = net::Conn::dial(address, timeouts.connect,
                              {.noDelay = true, .connectContext = "connect"});
  if (!sock)
    return fail(fmt::format("cannot reach RCON at {}: {}", address, sock.error().message),
                sock.error().kind);
  Conn conn(std::move(*sock));
  const auto end = Mono::now() + timeouts.total;
  // Every wait of the exchange ends by `end` at the latest.
  auto until = [&](std::chrono::milliseconds d) {
    conn.setDeadline(std::min(Mono::now() + d, end));
  };
  until(timeouts.exchange);

  if (auto w = writePacket(conn, kAuthId, kTypeAuth, password); !w) return fail(w.error());

  auto answer = readPacket(conn);
  if (!answer) return fail(answer.error());
  int32_t authId = answer->id;
  // Source servers send an empty response value ahead of the authentication answer.
  if (answer->type == kTypeResponse || (authId != kAuthId && authId != -1)) {
    auto next = readPacket(conn);
    if (!next) return fail(next.error());
    authId = next->id;
  }
  if (authId == -1) return fail("RCON authentication failed \u2014 wrong password?");

  if (auto w = writePacket(conn, kCommandId, kTypeCommand, command); !w) return fail(w.error());
  until(timeouts.exchange);

  // The reply may span several packets and has no end marker: it ends with a pause.
  std::string reply;
  bool gotReply = false;
  Error ended;
  for (;;) {
    auto p = readPacket(conn);
    if (!p) {
      ended = p.error();
      break;
    }
    if (p->id != kCommandId) continue;
    reply += p->body;
    gotReply = true;
    if (reply.size() >= kMaxReplyBytes) break;
    until(timeouts.quiet);
  }
  if (gotReply) return trimReply(reply);
  return fail(ended);
}

}  // namespace mavol::rcon
