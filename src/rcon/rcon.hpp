#pragma once
// Source RCON client: one connection per command, authenticated with the server's password.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol::rcon {

struct Timeouts {
  std::chrono::milliseconds connect{5000};
  // Deadline of the authentication exchange, and the wait for the first reply packet.
  std::chrono::milliseconds exchange{8000};
  // Silence after a reply packet that ends the reply: the protocol has no end marker.
  std::chrono::milliseconds quiet{1200};
  // Bound of the whole exchange once connected, whatever the server sends: each reply packet
  // restarts the quiet period, so a server trickling packets would otherwise hold the call.
  std::chrono::milliseconds total{8000 + 1200};
};

inline constexpr int32_t kMinPacketSize = 10;
inline constexpr int32_t kMaxPacketSize = 8192;
// A server that keeps streaming reply packets is cut off here.
inline constexpr std::size_t kMaxReplyBytes = 4 << 20;

// Runs one command at "host:port" and returns the server's whole reply, trimmed of NUL and
// white space. Errors: "cannot reach RCON at <address>: <cause>", "RCON authentication failed —
// wrong password?", "invalid RCON packet size <n>", and the read or write error (kind Timeout for
// a deadline) that ended the exchange before any reply packet came. At the end of `total` the
// reply gathered so far is returned.
Result<std::string> Exec(std::string_view address, std::string_view password,
                         std::string_view command, const Timeouts& timeouts = {});

}  // namespace mavol::rcon
