#pragma once
// Player counts straight from a game server's public status protocol: A2S_INFO (Source and
// Steam games), Minecraft's Server List Ping and the Bedrock (RakNet) unconnected ping.

#include <chrono>
#include <string_view>

#include "common/result.hpp"

namespace mavol::query {

// What a probe learns. Bots is 0 where the protocol has none; GamePort is 0 when the server
// reports none.
struct Info {
  int Players = 0;
  int Max = 0;
  int Bots = 0;
  int GamePort = 0;
  bool operator==(const Info&) const = default;
};

// Connect time-out, and the deadline of the whole exchange from the connect on.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};

// Each takes "host:port". The UDP probes use a connected socket, so only the asked address can
// answer and a refused port fails at once. Errors of the socket (the time-out with kind Timeout)
// come back as they are; the protocol errors are "a2s: …", "slp: …" and "raknet: …".
Result<Info> A2SInfo(std::string_view address, std::chrono::milliseconds timeout = kProbeTimeout);
Result<Info> MinecraftSLP(std::string_view address, std::chrono::milliseconds timeout = kProbeTimeout);
Result<Info> BedrockPing(std::string_view address, std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace mavol::query
