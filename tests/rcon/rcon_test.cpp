#include "rcon/rcon.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/standins/protocol_standins.hpp"

namespace mavol::rcon {
namespace {

using namespace std::chrono_literals;
using standins::RconServer;
using standins::rconPacketBytes;
using standins::rconSizeOnly;

// For the cases about the deadlines themselves: short enough to keep the suite fast.
const Timeouts kFast{.connect = 2000ms, .exchange = 400ms, .quiet = 150ms, .total = 550ms};
// For every other case: no deadline a busy machine could reach decides what it shows (the stand-in
// may wait for the CPU long after its peer asked), and the quiet that ends a reply outlasts a
// pause between the stand-in's packets.
const Timeouts kPatient{.connect = 10s, .exchange = 10s, .quiet = 1s, .total = 30s};

// Builds binary strings from ints, so that values above 127 and zero bytes can be written
// directly.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(RconExec, AuthenticatesThenRunsTheCommandWithTheExactPackets) {
  RconServer server;
  server.setReply("status", "players : 3 humans, 0 bots");

  auto reply = Exec(server.address(), "secret", "status", kPatient);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "players : 3 humans, 0 bots");

  ASSERT_TRUE(server.waitIdle());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  // size 16 = id + type + "secret" + two NULs; id 1, type 3 (authentication).
  EXPECT_EQ(got[0].wire, bytes({16, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}) + "secret" + bytes({0, 0}));
  // id 2, type 2 (command).
  EXPECT_EQ(got[1].wire, bytes({16, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}) + "status" + bytes({0, 0}));
  // Login and command have to share one connection, since the login holds for that connection
  // only.
  EXPECT_EQ(server.connections(), 1);
}

TEST(RconExec, SkipsTheEmptyPacketSentAheadOfTheAuthAnswer) {
  RconServer server({.emptyPacketBeforeAuth = true});
  auto reply = Exec(server.address(), "secret", "echo mavol", kPatient);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "mavol");
}

TEST(RconExec, WrongPasswordFailsAndSendsNoCommand) {
  // With the empty packet sent first, Exec must take its verdict from the answer behind it and not
  // mistake the empty packet for a successful login.
  RconServer server({.password = "right", .emptyPacketBeforeAuth = true});
  auto reply = Exec(server.address(), "wrong", "kick everyone", kPatient);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "RCON authentication failed \u2014 wrong password?");

  ASSERT_TRUE(server.waitIdle());
  auto got = server.received();
  // Exactly one packet, the login, arrived. The command must not leave the client once the
  // password is refused.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, standins::kRconAuth);
}

TEST(RconExec, JoinsAReplySpreadOverSeveralPacketsAndIgnoresOtherIds) {
  RconServer server;
  // Packets are matched by the id of the command. The second one carries id 1, which Exec used for
  // the login, so its text must not show up between "first " and "second ".
  server.setHandler([](const standins::RconPacket& cmd) {
    return std::vector<std::string>{
        rconPacketBytes(cmd.id, 0, "first "),
        rconPacketBytes(1, 2, "late auth answer"),  // another id: not part of the reply
        rconPacketBytes(cmd.id, 0, "second "),
        rconPacketBytes(cmd.id, 0, "third"),
    };
  });
  auto reply = Exec(server.address(), "secret", "cvarlist", kPatient);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "first second third");
}

TEST(RconExec, TrimsNulAndWhiteSpaceFromBothEnds) {
  struct Case {
    std::string body, want;
  };
  // The explicit lengths 24 and 5 keep the final NUL, which a plain literal would lose. A body
  // that is empty, or empty after trimming, is still a successful reply, and white space inside
  // the text stays.
  for (const Case& c : {Case{std::string("\n  There are 2 players\n\0", 24), "There are 2 players"},
                        Case{"", ""},
                        Case{std::string(" \t\r\n\0", 5), ""},
                        Case{"a \n b", "a \n b"}}) {
    RconServer server;
    server.setHandler([&](const standins::RconPacket& cmd) {
      return std::vector<std::string>{rconPacketBytes(cmd.id, 0, c.body)};
    });
    auto reply = Exec(server.address(), "secret", "list", kPatient);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, c.want);
  }
}

TEST(RconExec, RefusesPacketSizesOutsideTenTo8192) {
  // The size counts id, type, body and two NULs, so 4 + 4 + 0 + 2 = 10 is the least possible. It
  // is read as a signed number, hence the -1 in the message.
  for (int32_t size : {9, 8193, -1, 0}) {
    // Only the size field is sent, so Exec has to refuse it before waiting for any content.
    RconServer server({.authAnswer = rconSizeOnly(size)});
    auto reply = Exec(server.address(), "secret", "status", kPatient);
    ASSERT_FALSE(reply) << size;
    EXPECT_EQ(reply.error().message, "invalid RCON packet size " + std::to_string(size));
  }
}

TEST(RconExec, AcceptsPacketSizesTenAnd8192) {
  RconServer server;  // the authentication answer has an empty body: size 10
  // The 10 bytes of id, type and NULs count towards the size, which leaves 8182 for the body.
  std::string largest(8192 - 10, 'x');
  server.setHandler([&](const standins::RconPacket& cmd) {
    return std::vector<std::string>{rconPacketBytes(cmd.id, 0, largest),
                                    rconPacketBytes(cmd.id, 0, "")};
  });
  auto reply = Exec(server.address(), "secret", "cvarlist", kPatient);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, largest);
}

TEST(RconExec, ARefusedSizeWhileGatheringEndsTheReply) {
  RconServer server;
  server.setHandler([](const standins::RconPacket& cmd) {
    // By now the reply has a first packet, so the bad size ends the gathering and what was
    // received counts. The same size in the login answer is an error.
    return std::vector<std::string>{rconPacketBytes(cmd.id, 0, "kept"), rconSizeOnly(9)};
  });
  auto reply = Exec(server.address(), "secret", "status", kPatient);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "kept");
}

TEST(RconExec, StopsGatheringAtTheReplyCap) {
  RconServer server;
  std::string chunk(8192 - 10, 'x');
  // Enough full packets to pass the cap, plus 20 spare, so that the cap and not the end of the
  // data stops the gathering.
  size_t packets = kMaxReplyBytes / chunk.size() + 20;
  server.setHandler([&](const standins::RconPacket& cmd) {
    return std::vector<std::string>(packets, rconPacketBytes(cmd.id, 0, chunk));
  });
  auto reply = Exec(server.address(), "secret", "flood", kPatient);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_GE(reply->size(), kMaxReplyBytes);
  // The packet that reaches the cap is kept whole, so the reply may exceed the cap, but by less
  // than one body.
  EXPECT_LT(reply->size(), kMaxReplyBytes + chunk.size());
}

TEST(RconExec, SilentServerTimesOut) {
  // Silent at the authentication, and silent after it.
  RconServer silentAuth({.silent = true});
  auto a = Exec(silentAuth.address(), "secret", "status", kFast);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(ErrorKind::Timeout)) << a.error().message;

  RconServer silentCommand;
  // The login succeeds here, but the command gets no packet at all.
  silentCommand.setHandler([](const standins::RconPacket&) { return std::vector<std::string>{}; });
  auto start = std::chrono::steady_clock::now();
  auto c = Exec(silentCommand.address(), "secret", "status", kFast);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrorKind::Timeout)) << c.error().message;
  // The exchange limit of 400 ms lies below the total of 550 ms, so it is the one that expires in
  // this wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kFast.exchange);
  // Proves that the silence was met after the command had been delivered, not during the login.
  EXPECT_EQ(silentCommand.commands(), std::vector<std::string>{"status"});
}

TEST(RconExec, OneDeadlineBoundsTheWholeExchange) {
  // Each packet comes well inside the quiet period, for far longer than the exchange may last.
  RconServer server({.replyGap = 30ms});
  // Empty bodies never bring the reply closer to its size cap, so time alone can end that case.
  // The "." case shows that text gathered on the way is kept.
  for (const std::string body : {"", "."}) {
    SCOPED_TRACE("trickled body \"" + body + "\"");
    server.setHandler([&](const standins::RconPacket& cmd) {
      // 2000 packets at 30 ms apart would last about a minute, and the gap never reaches the quiet
      // period of 150 ms.
      return std::vector<std::string>(2000, rconPacketBytes(cmd.id, 0, body));
    });
    auto start = std::chrono::steady_clock::now();
    auto reply = Exec(server.address(), "secret", "status", kFast);
    auto took = std::chrono::steady_clock::now() - start;
    // Running into the total deadline while packets still arrive is a success, unlike a server
    // that never answers.
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_GE(took, kFast.total);
    EXPECT_LT(took, kFast.total + 1s);
    // What came before the deadline is the reply.
    EXPECT_EQ(*reply, std::string(body.empty() ? 0 : reply->size(), '.'));
    if (!body.empty()) {
      // About 18 packets fit into 550 ms at 30 ms each. Asking for 5 leaves room for a busy
      // machine.
      EXPECT_GE(reply->size(), 5u);
    }
  }

  // A wait for the answer that would last longer than the bound is cut to it.
  RconServer silentCommand;
  silentCommand.setHandler([](const standins::RconPacket&) { return std::vector<std::string>{}; });
  Timeouts t = kFast;
  // Raised above the total of 550 ms, so that a wait governed by this value alone would fail the
  // last check.
  t.exchange = 2s;
  auto start = std::chrono::steady_clock::now();
  auto silent = Exec(silentCommand.address(), "secret", "status", t);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(ErrorKind::Timeout)) << silent.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, t.exchange);
}

TEST(RconExec, UnreachableServerNamesTheAddress) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The address structure keeps the port number after the socket is closed.
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto reply = Exec(address, "secret", "status", kPatient);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "cannot reach RCON at " + address + ": connect: connection refused");

  auto noPort = Exec("127.0.0.1", "secret", "status", kPatient);
  ASSERT_FALSE(noPort);
  // Only the start is compared: the address must be named, whatever reason follows it.
  EXPECT_TRUE(noPort.error().message.starts_with("cannot reach RCON at 127.0.0.1: "))
      << noPort.error().message;
}

}  // namespace
}  // namespace mavol::rcon
