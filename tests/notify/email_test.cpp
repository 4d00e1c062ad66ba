#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "notify/email.hpp"
#include "notify/smtp_peer.hpp"

namespace mavol::notify {
namespace {

using namespace std::chrono_literals;
using testing::SmtpPeer;

// What a connection record says about the credentials.
struct Seen {
  bool secured = false;
  Json auths;
  Json messages;
  std::string clientPlaintext;
};

Seen seen(const Json& rec) {
  return {rec.value("secured", false), rec["auths"], rec["messages"],
          base64::decode(rec["clientPlaintext"].get<std::string>()).value()};
}

// The password must not appear in what the client sent before TLS, neither as itself nor as the
// AUTH PLAIN token.
void expectNoCredentialsInPlaintext(const Seen& s) {
  std::string token = base64::encode(std::string("\0", 1) + SmtpPeer::kUser + std::string("\0", 1) +
                                     SmtpPeer::kPass);
  EXPECT_EQ(s.clientPlaintext.find(SmtpPeer::kPass), std::string::npos);
  EXPECT_EQ(s.clientPlaintext.find(token), std::string::npos);
  EXPECT_EQ(s.clientPlaintext.find("AUTH"), std::string::npos);
}

class EmailTest : public ::testing::Test {
 protected:
  SmtpOptions options() {
    SmtpOptions o;
    o.connectTimeout = 2s;
    o.timeout = 10s;
    o.caFile = peer.caFile();
    return o;
  }
  SmtpPeer peer;
};

TEST_F(EmailTest, DeliversOverStartTlsWithAuth) {
  const std::string body = "Server \"Alpha\" crashed (exit 1). Last output:\nfirst\n.\nlast\n";
  auto st = Email("127.0.0.1", peer.tlsPort(), SmtpPeer::kUser, SmtpPeer::kPass, "",
                  " ops@example.org, ,dev@example.org ", "Mavol: server crashed", body, options());
  ASSERT_TRUE(st) << st.error().message;

  auto rec = peer.next();
  ASSERT_TRUE(rec);
  Seen s = seen(*rec);
  EXPECT_TRUE(s.secured);
  ASSERT_EQ(s.auths.size(), 1u);
  EXPECT_EQ(s.auths[0]["username"], SmtpPeer::kUser);
  EXPECT_EQ(s.auths[0]["password"], SmtpPeer::kPass);
  EXPECT_EQ(s.auths[0]["secure"], true);
  EXPECT_NE(s.clientPlaintext.find("STARTTLS"), std::string::npos);
  expectNoCredentialsInPlaintext(s);

  ASSERT_EQ(s.messages.size(), 1u);
  const Json& m = s.messages[0];
  EXPECT_EQ(m["from"], SmtpPeer::kUser);  // no sender configured: the user name
  EXPECT_EQ(m["to"], (Json{"ops@example.org", "dev@example.org"}));
  EXPECT_EQ(base64::decode(m["data"].get<std::string>()).value(),
            "From: mavol@example.org\r\n"
            "To: ops@example.org, dev@example.org\r\n"
            "Subject: Mavol: server crashed\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Server \"Alpha\" crashed (exit 1). Last output:\r\nfirst\r\n.\r\nlast\r\n");
}

TEST_F(EmailTest, WithoutUserStillUsesStartTls) {
  auto st = Email("localhost", peer.tlsPort(), "", "", "mavol@pc.example", "ops@example.org", "Mavol test notification",
                  "This is a test notification from Mavol.", options());
  ASSERT_TRUE(st) << st.error().message;
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  Seen s = seen(*rec);
  EXPECT_TRUE(s.secured);
  EXPECT_TRUE(s.auths.empty());
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]["from"], "mavol@pc.example");
}

// 0.0.0.0 reaches the peer on this machine but is no loopback address, so it stands for a
// server elsewhere that offers no STARTTLS.
TEST_F(EmailTest, RemoteServerWithoutStartTlsGetsNoCredentials) {
  auto st = Email("0.0.0.0", peer.plainPort(), SmtpPeer::kUser, SmtpPeer::kPass, "", "ops@example.org", "s", "b",
                  options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "the SMTP server did not start TLS, and the password is sent only over an encrypted connection");
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["listener"], "plain");
  Seen s = seen(*rec);
  EXPECT_TRUE(s.auths.empty());
  EXPECT_TRUE(s.messages.empty());
  expectNoCredentialsInPlaintext(s);
}

// Credentials may go in plain text to this machine: a local relay without TLS keeps working.
TEST_F(EmailTest, LoopbackServerWithoutStartTlsMayAuthenticate) {
  auto st = Email("127.0.0.1", peer.plainPort(), SmtpPeer::kUser, SmtpPeer::kPass, "", "ops@example.org", "s", "b",
                  options());
  ASSERT_TRUE(st) << st.error().message;
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  Seen s = seen(*rec);
  EXPECT_FALSE(s.secured);
  ASSERT_EQ(s.auths.size(), 1u);
  EXPECT_EQ(s.auths[0]["secure"], false);
  EXPECT_EQ(s.messages.size(), 1u);
  // The capture sees plain-text credentials when they are sent.
  EXPECT_NE(s.clientPlaintext.find("AUTH"), std::string::npos);
}

TEST_F(EmailTest, UntrustedCertificateStopsBeforeCredentials) {
  SmtpOptions o = options();
  o.caFile.clear();
  auto st = Email("127.0.0.1", peer.tlsPort(), SmtpPeer::kUser, SmtpPeer::kPass, "", "ops@example.org", "s", "b", o);
  ASSERT_FALSE(st);
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  Seen s = seen(*rec);
  EXPECT_TRUE(s.auths.empty());
  EXPECT_TRUE(s.messages.empty());
  expectNoCredentialsInPlaintext(s);
}

TEST_F(EmailTest, WrongPasswordIsReported) {
  auto st = Email("127.0.0.1", peer.tlsPort(), SmtpPeer::kUser, "wrong", "", "ops@example.org", "s", "b", options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "login denied: 535 Invalid username or password");
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  Seen s = seen(*rec);
  ASSERT_EQ(s.auths.size(), 1u);
  EXPECT_EQ(s.auths[0]["secure"], true);
  EXPECT_TRUE(s.messages.empty());
}

// A port where something accepts the connection but never speaks SMTP.
TEST(EmailTimeout, SilentServerTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  SmtpOptions o;
  o.connectTimeout = 200ms;
  o.timeout = 400ms;
  auto start = std::chrono::steady_clock::now();
  auto st = Email("127.0.0.1", ntohs(addr.sin_port), "", "", "me@x.org", "a@x.org", "s", "b", o);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace mavol::notify
