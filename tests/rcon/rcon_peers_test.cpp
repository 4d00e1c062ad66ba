// The RCON stand-in against an independent client: Debian's python3-rcon.
#include <gtest/gtest.h>

#include "support/standins/peer_process.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::standins {
namespace {

// Debian installs the module for the system interpreter only.
constexpr const char* kPython = "/usr/bin/python3";

// "sync" uses the package's blocking client, "async" its asyncio one. The blocking client reads
// each packet through a fresh buffered file and loses a second packet that arrived in the same
// segment, so the empty packet ahead of the auth answer is played with the asyncio client.
const char* kClient = R"(
import asyncio, sys
from rcon.exceptions import WrongPassword
from rcon.source import Client, rcon
mode, port, password, command = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
try:
    if mode == 'sync':
        with Client('127.0.0.1', port, passwd=password, timeout=5) as c:
            print(c.run(command), end='')
    else:
        print(asyncio.run(asyncio.wait_for(
            rcon(command, host='127.0.0.1', port=port, passwd=password), 5)), end='')
except WrongPassword:
    print('wrong password', end='')
    sys.exit(3)
)";

PeerRun client(const std::string& mode, const RconServer& server, const std::string& password,
               const std::string& command) {
  return runPeer({kPython, "-c", kClient, mode, std::to_string(server.port()), password, command});
}

TEST(RconStandinPeers, PythonRconClientsRunCommands) {
  struct Case {
    std::string mode;
    bool emptyFirst;
  };
  for (const Case& c : {Case{"sync", false}, Case{"async", false}, Case{"async", true}}) {
    SCOPED_TRACE(c.mode + (c.emptyFirst ? " with an empty packet first" : ""));
    RconServer server({.password = "s3cret", .emptyPacketBeforeAuth = c.emptyFirst});
    server.setReply("status", "hostname: Mavol test\nplayers : 2 humans, 1 bots (16 max)");
    auto run = client(c.mode, server, "s3cret", "status");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "hostname: Mavol test\nplayers : 2 humans, 1 bots (16 max)");
    EXPECT_EQ(server.commands(), std::vector<std::string>{"status"});
  }
}

TEST(RconStandinPeers, PythonRconClientSeesAWrongPassword) {
  RconServer server({.password = "right"});
  auto run = client("sync", server, "wrong", "status");
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_EQ(run.out, "wrong password");
  ASSERT_TRUE(server.waitIdle());
  EXPECT_TRUE(server.commands().empty());
}

}  // namespace
}  // namespace mavol::standins
