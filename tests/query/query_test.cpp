#include "query/query.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "query/wire.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::query {
namespace {

using namespace std::chrono_literals;
using standins::A2SInfoReply;
using standins::A2SServer;
using standins::RakNetPongServer;
using standins::SlpServer;

// Serves both as the timeout given to the probe and as the least time it must have waited.
constexpr auto kShort = 300ms;

// Takes ints because a value such as 0xFF does not fit a signed char in a braced list. Pushing one
// byte at a time also keeps zero bytes, at which a plain C string would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A UDP socket on 127.0.0.1 that the test drives by hand.
struct UdpSocket {
  // Opened by the member initializer, so the descriptor exists before the constructor body binds
  // it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  UdpSocket() {
    // Zeroing leaves sin_port at 0, which makes the kernel choose a free port. getsockname then
    // tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing also gives up the port, which ClosedPortFailsAtOnce depends on.
  ~UdpSocket() { ::close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// ---- A2S_INFO --------------------------------------------------------------------------------

TEST(A2SInfo, AnswersAChallengeWithTheChallengeBytesAfterTheRequest) {
  A2SInfoReply info;
  info.players = 5;
  info.maxPlayers = 20;
  A2SServer server({.info = info, .challenge = true});

  auto got = A2SInfo(server.address());
  ASSERT_TRUE(got) << got.error().message;
  // GamePort is 0 when the reply carries no port, as here. It is not filled in from the address
  // that was asked.
  EXPECT_EQ(*got, (Info{.Players = 5, .Max = 20, .Bots = 0, .GamePort = 0}));

  std::string request = bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "TSource Engine Query" + bytes({0});
  // 4 bytes of 0xFF, 20 characters of text and the closing zero make 25.
  ASSERT_EQ(request.size(), 25u);
  auto sent = server.requests();
  // Exactly two: the challenge costs one extra round, and the answer to the second request ends
  // the exchange.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], request);
  EXPECT_EQ(sent[1], request + server.challengeBytes());
  EXPECT_EQ(kA2SRequest, request);
}

TEST(A2SInfo, GivesUpAfterThreeChallenges) {
  // This server meets every request with a new challenge, so only the probe's own limit can end
  // the exchange. The default timeout must not be what stops it.
  A2SServer server({.alwaysChallenge = true});
  auto got = A2SInfo(server.address());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "a2s: too many challenges");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(A2SInfo, SubtractsBotsAndReadsTheExtraDataPort) {
  struct Case {
    uint8_t players, bots;
    std::optional<uint16_t> port;
    Info want;
  };
  for (const Case& c : {
           // 10 players with 3 bots leave 7 humans. In the next case 2 minus 3 would fall below
           // zero, so the reported 2 stays as it is, while equal counts give a plain 0.
           Case{10, 3, 27015, {7, 32, 3, 27015}},
           Case{2, 3, std::nullopt, {2, 32, 3, 0}},  // more bots than players: players as reported
           Case{4, 4, std::nullopt, {0, 32, 4, 0}},
           Case{0, 0, 2457, {0, 32, 0, 2457}},
       }) {
    A2SInfoReply info;
    info.players = c.players;
    info.bots = c.bots;
    info.maxPlayers = 32;
    info.gamePort = c.port;
    A2SServer server({.info = info});
    auto got = A2SInfo(server.address());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << int(c.players) << "/" << int(c.bots);
  }
}

TEST(A2SInfo, RefusesMalformedReplies) {
  struct Case {
    std::string reply, error;
  };
  for (const Case& c : {
           // The cases go step by step through the reply: no type byte at all, a different leading
           // marker, a challenge with 3 of its 4 bytes, an unknown type ('m' is 0x6d), and an
           // information reply with no body behind its type byte.
           Case{bytes({0xFF, 0xFF, 0xFF, 0xFF}), "a2s: unexpected reply (split or malformed)"},
           Case{bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0}),  // a split reply
                "a2s: unexpected reply (split or malformed)"},
           Case{bytes({0xFF, 0xFF, 0xFF, 0xFF, 'A', 1, 2, 3}), "a2s: short challenge"},
           Case{bytes({0xFF, 0xFF, 0xFF, 0xFF, 'm', 0}), "a2s: unexpected header 0x6d"},
           Case{bytes({0xFF, 0xFF, 0xFF, 0xFF, 'I'}), "a2s: end of input"},
       }) {
    A2SServer server({.rawReply = c.reply});
    auto got = A2SInfo(server.address());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(ParseA2SInfo, ReadsWhatIsThereAndStopsWhereTheReplyEnds) {
  // Drops the four 0xFF bytes and the type byte, because parseA2SInfo expects only the body that
  // follows them.
  auto full = [](A2SInfoReply i) { return standins::a2sInfoBytes(i).substr(5); };
  A2SInfoReply base;
  base.players = 6;
  base.maxPlayers = 10;
  base.bots = 1;
  base.gamePort = 27016;
  std::string all = full(base);
  // protocol, 4 strings, app id (2), counts (3): the rest is optional.
  size_t countsEnd = 1 + base.name.size() + base.map.size() + base.folder.size() +
                     base.game.size() + 4 + 2 + 3;
  // Four single-byte fields lie between the counts and the version string.
  size_t versionStart = countsEnd + 4;

  EXPECT_EQ(parseA2SInfo(all), (Info{5, 10, 1, 27016}));
  // A reply that ends right after the counts is still a success. The optional part only adds the
  // port, so the port falls back to 0.
  EXPECT_EQ(parseA2SInfo(all.substr(0, countsEnd)), (Info{5, 10, 1, 0}));
  EXPECT_EQ(parseA2SInfo(all.substr(0, versionStart + 3)), (Info{5, 10, 1, 0}));  // version cut
  // The port is the last field of this reply. With one of its two bytes gone it is dropped whole,
  // not reported as half a number.
  EXPECT_EQ(parseA2SInfo(all.substr(0, all.size() - 1)), (Info{5, 10, 1, 0}));   // port cut

  // The cuts fall after the protocol byte, inside the server name, just before the player count
  // and just before the bot count. All lie ahead of countsEnd, so a required field is missing each
  // time.
  for (size_t cut : {size_t{1}, size_t{5}, countsEnd - 3, countsEnd - 1}) {
    auto r = parseA2SInfo(all.substr(0, cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().message, "a2s: truncated") << cut;
  }

  A2SInfoReply ship = base;
  ship.appId = 2400;  // its reply has other fields after the four single bytes
  // The counts come before the differing fields and stay usable. The port is given as 0 although
  // base sets 27016, since its place in such a reply is not where the parser would look.
  EXPECT_EQ(parseA2SInfo(full(ship)), (Info{5, 10, 1, 0}));
}

TEST(A2SInfo, SilentServerTimesOut) {
  A2SServer server({.silent = true});
  auto start = std::chrono::steady_clock::now();
  auto got = A2SInfo(server.address(), kShort);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Timeout)) << got.error().message;
  // The lower bound shows that the probe waited its full time and did not give up early with a
  // timeout error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShort);
}

TEST(A2SInfo, ClosedPortFailsAtOnce) {
  std::string address;
  {
    // The inner scope closes the socket before the probe runs, which leaves an address where
    // nothing listens.
    UdpSocket gone;
    address = gone.address();
  }
  auto start = std::chrono::steady_clock::now();
  // The timeout of 3 s lies above the 2 s limit checked below, so a probe that merely waited it
  // out would fail the test.
  auto got = A2SInfo(address, 3000ms);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("connection refused"), std::string::npos)
      << got.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST(A2SInfo, IgnoresAnswersFromAnotherAddress) {
  UdpSocket asked, other;
  // Plays the server: it learns the probe's address from the request that reaches asked, then
  // answers that address through other.
  std::thread peer([&] {
    pollfd p{asked.fd, POLLIN, 0};
    // The limited wait lets the thread finish even if no request comes, so the join below cannot
    // hang.
    if (::poll(&p, 1, 2000) != 1) return;
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ::recvfrom(asked.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A valid answer, but from a port the probe did not ask.
    std::string reply = standins::a2sInfoBytes({});
    ::sendto(other.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  auto got = A2SInfo(asked.address(), 500ms);
  // The join has to come before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program. The thread also uses both
  // sockets by reference.
  peer.join();
  ASSERT_FALSE(got);
  // A timeout, not a success and not a parse error, shows that the stray reply was passed over
  // while the probe went on waiting.
  EXPECT_TRUE(got.error().is(ErrorKind::Timeout)) << got.error().message;
}

// ---- Minecraft Server List Ping --------------------------------------------------------------

TEST(MinecraftSLP, ReadsTheCountsAndSendsTheHandshakeAndRequest) {
  SlpServer server;
  server.setPlayers(3, 20);
  auto got = MinecraftSLP(server.address());
  ASSERT_TRUE(got) << got.error().message;
  // The last value is the port that was probed, unlike A2S, where a reply without a port gives 0.
  EXPECT_EQ(*got, (Info{3, 20, 0, server.port()}));

  auto packets = server.packets();
  ASSERT_GE(packets.size(), 2u);
  // High byte first: port 25565, or 0x63DD, would become 0x63 0xDD.
  std::string port = bytes({server.port() >> 8, server.port() & 0xFF});
  // id 0, protocol -1 as unsigned, host with its length, port big-endian, next state 1.
  EXPECT_EQ(packets[0],
            bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 9}) + "127.0.0.1" + port + bytes({1}));
  EXPECT_EQ(packets[1], bytes({0x00}));
  auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].protocol, -1);
  EXPECT_EQ(hs[0].nextState, 1);
}

TEST(MinecraftSLP, RefusesBadStatusReplies) {
  using standins::slpStatusResponse;
  using standins::slpVarInt;
  // Puts the packet length in front of a hand-made payload, so that the outer frame is right and
  // only the content is at fault.
  auto frame = [](std::string payload) { return slpVarInt(int32_t(payload.size())) + payload; };
  struct Case {
    std::string name, reply, error;
  };
  for (const Case& c : {
           // The first four cases are well framed but lack usable counts. The empty status is
           // packet id 0 with text length 0. The oversized one announces 1048577 bytes and sends
           // none, so the length alone must cause the refusal. The last case has no frame, as its
           // packet length is itself the broken varint.
           Case{"no players", slpStatusResponse(R"({"version":{"name":"x","protocol":1}})"),
                "slp: no player info"},
           Case{"players not an object", slpStatusResponse(R"({"players":3})"), "slp: no player info"},
           Case{"counts not numbers", slpStatusResponse(R"({"players":{"online":"3","max":20}})"),
                "slp: no player info"},
           Case{"invalid json", slpStatusResponse("{players"), "slp: no player info"},
           Case{"empty status", frame(bytes({0, 0})), "slp: bad length"},
           Case{"status over 1 MiB", frame(bytes({0}) + slpVarInt((1 << 20) + 1)), "slp: bad length"},
           Case{"other packet id", frame(bytes({1, 2}) + "{}"), "slp: unexpected packet"},
           Case{"over-long length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
                "slp: varint too long"},
       }) {
    SlpServer server({.rawReply = c.reply});
    auto got = MinecraftSLP(server.address(), 1000ms);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

TEST(MinecraftSLP, AcceptsTheLargestStatus) {
  std::string json = R"({"players":{"online":1,"max":2},"description":")";
  // Pads the description so that the text has exactly 1048576 bytes. The 2 leaves room for the
  // closing quote and brace. One byte more is the size refused in the test above.
  json += std::string((1 << 20) - json.size() - 2, 'x') + "\"}";
  ASSERT_EQ(json.size(), size_t{1} << 20);
  SlpServer server({.status = json});
  auto got = MinecraftSLP(server.address(), 2000ms);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Players, 1);
}

TEST(MinecraftSLP, AddressWithoutPortFails) {
  // A host without a port is an error here. No default port is assumed.
  auto got = MinecraftSLP("127.0.0.1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "address 127.0.0.1: missing port in address");
}

TEST(VarInt, EncodesAndDecodesTheEdgeValues) {
  struct Case {
    int32_t value;
    std::string wire;
  };
  // Each byte carries 7 bits, lowest group first, with the top bit set while more follow. 25565
  // splits into 0x5D, 0x47 and 1, which gives DD C7 01. Negative values are encoded as unsigned
  // 32-bit numbers and take five bytes, the last holding the remaining 4 bits: 0x0F for -1 and
  // 0x08 for INT32_MIN.
  for (const Case& c : {
           Case{0, bytes({0x00})},
           Case{1, bytes({0x01})},
           Case{127, bytes({0x7F})},
           Case{128, bytes({0x80, 0x01})},
           Case{255, bytes({0xFF, 0x01})},
           Case{25565, bytes({0xDD, 0xC7, 0x01})},
           Case{2097151, bytes({0xFF, 0xFF, 0x7F})},
           Case{2147483647, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
           Case{-1, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
           Case{INT32_MIN, bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
       }) {
    std::string out;
    writeVarInt(out, c.value);
    EXPECT_EQ(out, c.wire) << c.value;
    size_t pos = 0;
    // at() throws when the decoder asks for a byte past the end, and pos counts what it took, so
    // reading too much or too little is noticed.
    auto got = readVarInt([&]() -> Result<uint8_t> { return uint8_t(c.wire.at(pos++)); });
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.value);
    EXPECT_EQ(pos, c.wire.size());
  }
}

TEST(VarInt, RefusesASixthByteAndPassesReaderErrorsOn) {
  std::string wire = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  size_t pos = 0;
  auto tooLong = readVarInt([&]() -> Result<uint8_t> { return uint8_t(wire.at(pos++)); });
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, "slp: varint too long");
  EXPECT_EQ(pos, 5u);  // the sixth byte is never read

  std::string cut = bytes({0x80});
  pos = 0;
  auto ended = readVarInt([&]() -> Result<uint8_t> {
    // The lone 0x80 promises another byte. The reader then fails, and its message must come back
    // unchanged, without the "slp" prefix of the decoder's own errors.
    if (pos == cut.size()) return fail("end of stream");
    return uint8_t(cut[pos++]);
  });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "end of stream");
}

// ---- Bedrock unconnected ping ----------------------------------------------------------------

TEST(BedrockPing, ReadsCountsAndPortAndSendsTheRakNetPing) {
  RakNetPongServer server;
  server.setPlayers(4, 10);  // 12 fields, port 19132 in field 10
  auto got = BedrockPing(server.address());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Info{4, 10, 0, 19132}));

  auto pings = server.pings();
  ASSERT_EQ(pings.size(), 1u);
  const std::string& p = pings[0];
  // 1 byte of id, 8 of time, 16 of magic and 8 of client id make 33.
  ASSERT_EQ(p.size(), 33u);
  EXPECT_EQ(p[0], 0x01);
  EXPECT_EQ(p.substr(9, 16), bytes({0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD,
                                    0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(p.substr(25), bytes({0, 0, 0}) + "MAVOL");
  int64_t sentMs = 0;
  // The time is big-endian milliseconds. The cast to uint8_t keeps bytes of 0x80 and above from
  // being sign-extended and spoiling the sum.
  for (int i = 1; i <= 8; ++i) sentMs = (sentMs << 8) | static_cast<uint8_t>(p[i]);
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // A minute of tolerance is ample for a slow run, yet a wrong unit or byte order would miss by
  // far more.
  EXPECT_LE(std::abs(nowMs - sentMs), 60'000);
}

TEST(BedrockPing, ReadsShortAndOddPongTexts) {
  struct Case {
    std::string text;
    Info want;
  };
  for (const Case& c : {
           // Six fields are the least that hold both counts. The port is an extra from field 10,
           // counted from 0: if it is missing or not a number it becomes 0 and the ping still
           // succeeds.
           Case{"MCPE;motd;622;1.20.40;3;8", {3, 8, 0, 0}},                     // 6 fields
           Case{"MCPE;m;1;v;3;8;g;l;S;1", {3, 8, 0, 0}},                        // 10 fields
           Case{"MCPE;m;1;v;3;8;g;l;S;1;port;19133;", {3, 8, 0, 0}},            // port not a number
           Case{"MCPE;m;1;v;0;30;g;l;S;1;19200;19201;", {0, 30, 0, 19200}},
       }) {
    RakNetPongServer server({.text = c.text});
    auto got = BedrockPing(server.address());
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(BedrockPing, RefusesTruncatedAndMalformedPongs) {
  using standins::rakNetPongBytes;
  std::string good = rakNetPongBytes(1, 2, "MCPE;m;1;v;3;8;g;l;S;1;19132;");
  std::string wrongId = good;
  wrongId[0] = 0x1D;
  std::string longer = good;  // announces two more text bytes than it carries
  // Byte 34 is the low byte of the text length, after 1 byte of id, 8 of time, 8 of server id, 16
  // of magic and the high length byte. The text has 29 bytes, so the sum is 31 and nothing carries
  // over.
  longer[34] = static_cast<char>(static_cast<uint8_t>(longer[34]) + 2);
  struct Case {
    std::string name, reply, error;
  };
  for (const Case& c : {
           // 34 bytes is one short of the fixed part, which ends with the text length. The last
           // case has a space before the 8, so the counts must be bare digits: white space is not
           // skipped.
           Case{"34 bytes", good.substr(0, 34), "raknet: unexpected reply"},
           Case{"not a pong", wrongId, "raknet: unexpected reply"},
           Case{"text cut", longer, "raknet: truncated"},
           Case{"five fields", rakNetPongBytes(1, 2, "MCPE;m;1;v;3"), "raknet: short pong"},
           Case{"players not a number", rakNetPongBytes(1, 2, "MCPE;m;1;v;x;8"), "raknet: bad counts"},
           Case{"slots not a number", rakNetPongBytes(1, 2, "MCPE;m;1;v;3; 8"), "raknet: bad counts"},
       }) {
    RakNetPongServer server({.rawReply = c.reply});
    auto got = BedrockPing(server.address());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
  // Exactly 35 bytes with an empty text: no fields to speak of.
  RakNetPongServer empty({.rawReply = rakNetPongBytes(1, 2, "")});
  auto got = BedrockPing(empty.address());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "raknet: short pong");
}

}  // namespace
}  // namespace mavol::query
