#pragma once
// In-process game-server stand-ins on 127.0.0.1 with ephemeral ports: a Source RCON server, an
// A2S_INFO responder, a Minecraft status (Server List Ping) server and a RakNet pong server.
// Each starts listening in its constructor, serves on threads of its own and stops in its
// destructor. Settings may be changed while it runs; they apply to the next request.
// They are written from the wire formats, independently of Mavol's own clients.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavol::standins {

// ---------------------------------------------------------------------------------------------
// Source RCON (TCP)

struct RconPacket {
  int32_t id = 0;
  int32_t type = 0;
  std::string body;
  std::string wire;  // the packet as it arrived, size field included
};

inline constexpr int32_t kRconAuth = 3;
inline constexpr int32_t kRconExecCommand = 2;
inline constexpr int32_t kRconAuthResponse = 2;
inline constexpr int32_t kRconResponseValue = 0;

// Wire form of one packet: size, id, type, body, two NULs (integers little-endian).
std::string rconPacketBytes(int32_t id, int32_t type, std::string_view body);
// Any header with a size of our choosing, for refused sizes: only the 4-byte size is sent.
std::string rconSizeOnly(int32_t size);

class RconServer {
 public:
  struct Options {
    std::string password = "secret";
    // Source servers send an empty response value with the auth id ahead of the auth answer.
    bool emptyPacketBeforeAuth = false;
    // Never answers the authentication (nor anything after it).
    bool silent = false;
    // Bytes written instead of the authentication answer (a raw header, a bad size, ...).
    std::optional<std::string> authAnswer;
    // Pause between the packets of one reply (a server trickling its answer).
    std::chrono::milliseconds replyGap{0};
  };
  // What the server writes for one command packet; each element is written on its own, so a
  // reply can be spread over several packets. Empty: the command is never answered.
  using Handler = std::function<std::vector<std::string>(const RconPacket& command)>;

  RconServer();
  explicit RconServer(Options options);
  ~RconServer();
  RconServer(const RconServer&) = delete;
  RconServer& operator=(const RconServer&) = delete;

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  void setOptions(Options options);
  // Replaces the default handler: canned replies from setReply, "echo X" answers "X", anything
  // else an empty response value, each in one packet with the command's id.
  void setHandler(Handler handler);
  void setReply(std::string command, std::string text);

  std::vector<RconPacket> received() const;  // every packet read, all connections, in order
  // Bodies of the command packets read on connections whose authentication succeeded.
  std::vector<std::string> commands() const;
  int connections() const;
  // Waits until every accepted connection has been closed by its client.
  bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// A2S_INFO (UDP)

struct A2SInfoReply {
  uint8_t protocol = 17;
  std::string name = "Mavol test server";
  std::string map = "de_dust2";
  std::string folder = "cstrike";
  std::string game = "Counter-Strike: Source";
  uint16_t appId = 240;
  uint8_t players = 0;
  uint8_t maxPlayers = 24;
  uint8_t bots = 0;
  char serverType = 'd';
  char environment = 'l';
  uint8_t visibility = 0;
  uint8_t vac = 1;
  std::string version = "1.0.0.0";
  // Present: the extra data flag carries 0x80 and this game port follows the version.
  std::optional<uint16_t> gamePort;
};

// The whole datagram: FF FF FF FF 'I' and the fields (integers little-endian, strings NUL-ended).
std::string a2sInfoBytes(const A2SInfoReply& info);

class A2SServer {
 public:
  struct Options {
    A2SInfoReply info;
    // Requests must carry the server's challenge; one without it is answered with 'A' + challenge.
    bool challenge = false;
    // Every request is answered with a challenge.
    bool alwaysChallenge = false;
    // Bytes sent instead of every answer (after any challenge).
    std::optional<std::string> rawReply;
    bool silent = false;
  };

  A2SServer();
  explicit A2SServer(Options options);
  ~A2SServer();
  A2SServer(const A2SServer&) = delete;
  A2SServer& operator=(const A2SServer&) = delete;

  uint16_t port() const;
  std::string address() const;
  void setOptions(Options options);
  void setPlayers(uint8_t players, uint8_t bots = 0);
  std::string challengeBytes() const;  // the 4 bytes a challenge carries
  std::vector<std::string> requests() const;  // every datagram received, in order

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Minecraft Server List Ping (TCP)

struct SlpHandshake {
  int32_t protocol = 0;
  std::string host;
  uint16_t port = 0;
  int32_t nextState = 0;
};

// A status document as servers send it.
std::string slpStatusJson(int online, int max, std::string_view description = "Mavol test server");

class SlpServer {
 public:
  struct Options {
    std::string status = slpStatusJson(0, 20);
    // Bytes sent instead of the status response (framing included).
    std::optional<std::string> rawReply;
    bool silent = false;
  };

  SlpServer();
  explicit SlpServer(Options options);
  ~SlpServer();
  SlpServer(const SlpServer&) = delete;
  SlpServer& operator=(const SlpServer&) = delete;

  uint16_t port() const;
  std::string address() const;
  void setOptions(Options options);
  void setPlayers(int online, int max);
  std::vector<SlpHandshake> handshakes() const;
  // Every packet read (VarInt length stripped, id included), all connections, in order.
  std::vector<std::string> packets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Minecraft VarInt as the stand-in writes it (its own codec).
std::string slpVarInt(int32_t value);
// One framed status response: length, id 0, the text with its VarInt length.
std::string slpStatusResponse(std::string_view json);

// ---------------------------------------------------------------------------------------------
// RakNet unconnected ping (UDP), as Minecraft: Bedrock servers answer it

// "MCPE;<motd>;<protocol>;<version>;<players>;<max>;<guid>;<level>;<mode>;1;<port>;<port6>;"
std::string bedrockPongText(int players, int max, int port = 19132);
// A pong datagram: 1C, time, server GUID, the magic, uint16 length, the text (big-endian).
std::string rakNetPongBytes(uint64_t time, uint64_t serverGuid, std::string_view text);

class RakNetPongServer {
 public:
  struct Options {
    std::string text = bedrockPongText(0, 10);
    uint64_t guid = 0x1122334455667788ULL;
    // Bytes sent instead of the pong.
    std::optional<std::string> rawReply;
    bool silent = false;
  };

  RakNetPongServer();
  explicit RakNetPongServer(Options options);
  ~RakNetPongServer();
  RakNetPongServer(const RakNetPongServer&) = delete;
  RakNetPongServer& operator=(const RakNetPongServer&) = delete;

  uint16_t port() const;
  std::string address() const;
  void setOptions(Options options);
  void setPlayers(int players, int max);
  std::vector<std::string> pings() const;  // every datagram received, in order

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mavol::standins
