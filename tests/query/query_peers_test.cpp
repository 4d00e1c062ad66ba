// The query stand-ins against independent peers: Debian's qstat for A2S_INFO, npm's
// minecraft-server-util for the Server List Ping and jsp-raknet for the RakNet ping; and our
// Bedrock ping against jsp-raknet's own server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "query/query.hpp"
#include "support/standins/peer_process.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::standins {
namespace {

// Directory of the Node scripts that the peer tests below pass to node, with the closing slash the
// callers rely on when they append a file name.
const std::string kNodeDir = std::string(MAVOL_SOURCE_DIR) + "/tests/query/node/";

TEST(QueryStandinPeers, QstatReadsTheA2SResponderThroughItsChallenge) {
  A2SInfoReply info;
  info.players = 7;
  info.maxPlayers = 20;
  A2SServer server({.info = info, .challenge = true});

  // With -raw and a comma qstat prints a single separated record, which the test picks apart by
  // position.
  auto run = runPeer({"quakestat", "-a2s", server.address(), "-raw", ",", "-retry", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // type, address, name, map, max players, players, ping, retries
  auto fields = split(trimAscii(run.out), ",");
  // Index 5 is the highest read below, so six fields are enough.
  ASSERT_GE(fields.size(), 6u) << run.out;
  EXPECT_EQ(fields[0], "A2S");
  EXPECT_EQ(fields[2], "Mavol test server");
  EXPECT_EQ(fields[3], "de_dust2");
  EXPECT_EQ(fields[4], "20");
  EXPECT_EQ(fields[5], "7");

  auto sent = server.requests();
  // At least two requests are needed: the first is met with a challenge and the second repeats it
  // with the challenge added. A further request would do no harm here.
  ASSERT_GE(sent.size(), 2u);
  // The plain request is 25 bytes long, so what follows must be the challenge and nothing else.
  EXPECT_EQ(sent[1].substr(25), server.challengeBytes());
}

TEST(QueryStandinPeers, QstatReadsBotsAndTheExtraDataPort) {
  A2SInfoReply info;
  // qstat reports the raw count of 9, bots included. Our own A2SInfo would turn the same reply
  // into 5 players.
  info.players = 9;
  info.bots = 4;
  info.gamePort = 27115;
  A2SServer server({.info = info});

  // -R also asks for the rules, which the responder leaves unanswered; qstat then reports what
  // the information reply held.
  auto run = runPeer({"quakestat", "-a2s", server.address(), "-R", "-xml", "-retry", "1",
                      "-interval", "0.2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("<numplayers>9</numplayers>"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"(<rule name="bots">4</rule>)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"(<rule name="game_port">27115</rule>)"), std::string::npos) << run.out;
}

TEST(QueryStandinPeers, MinecraftServerUtilReadsTheStatusServer) {
  SlpServer server;
  server.setPlayers(3, 20);
  auto run = runPeer({"node", kNodeDir + "slp_status.js", "127.0.0.1", std::to_string(server.port())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // With exceptions switched off, bad JSON gives a discarded value that is no object, so the
  // assertion below fails and prints the output instead of throwing.
  auto got = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << run.out;
  EXPECT_EQ(got["online"], 3);
  EXPECT_EQ(got["max"], 20);
  EXPECT_EQ(got["motd"], "Mavol test server");
  auto hs = server.handshakes();
  // One handshake proves that the client needed a single connection, and it guards the use of
  // hs[0].
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].host, "127.0.0.1");
  EXPECT_EQ(hs[0].port, server.port());
  EXPECT_EQ(hs[0].nextState, 1);
}

TEST(QueryStandinPeers, JspRaknetClientReadsThePongServer) {
  RakNetPongServer server;
  server.setPlayers(2, 9);
  auto run =
      runPeer({"node", kNodeDir + "raknet_ping.js", "127.0.0.1", std::to_string(server.port())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Compares the whole text, not just the counts, so a change to any field of the pong shows up
  // here.
  EXPECT_EQ(trimAscii(run.out), bedrockPongText(2, 9));
}

TEST(QueryPeers, BedrockPingReadsJspRaknetServer) {
  // Counting from 0, field 4 holds the players (5), field 5 the slots (40) and field 10 the port
  // (19300). The 19301 after it must not be taken.
  std::string text = "MCPE;Peer level;622;1.20.40;5;40;987654321;Peer world;Creative;1;19300;19301;";
  BackgroundPeer peer({"node", kNodeDir + "raknet_server.js", text});
  ASSERT_TRUE(peer.started());
  // The server script reports its port as a line of text. Waiting for it also keeps the ping from
  // being sent before the server has one.
  auto port = peer.readLine();
  ASSERT_TRUE(port) << "jsp-raknet server did not start";

  auto got = query::BedrockPing("127.0.0.1:" + *port);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (query::Info{.Players = 5, .Max = 40, .Bots = 0, .GamePort = 19300}));
}

}  // namespace
}  // namespace mavol::standins
