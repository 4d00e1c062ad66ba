/*
 * Checks which URLs and hosts count as loopback, and which requests send turns down by itself. The
 * two belong together, since plain http is accepted for loopback hosts alone. The send tests use
 * addresses that should not be reached, so the error has to come from the checks made before
 * connecting.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "common/http.hpp"

namespace mavol::http {
namespace {

TEST(LoopbackUrl, ComparesTheParsedHost) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", true},
      {"http://127.255.1.2:8080/x", true},
      {"http://localhost:1/", true},
      {"http://LocalHost/", true},
      {"http://[::1]:80/", true},
      {"https://127.0.0.1", true},
      {"http://evil.example:80@127.0.0.1/", true},  // user info, host is 127.0.0.1
      {"http://0.0.0.0/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@example.com/", false},  // user info, host is example.com
      {"http://example.com/#@127.0.0.1", false},
      {"http://example.com/?u=http://127.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"127.0.0.1", false},  // no scheme
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackUrl(c.url), c.loopback) << c.url;
}

TEST(LoopbackUrl, HostAlone) {
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_FALSE(isLoopbackHost("127.1"));  // not a dotted quad: left to name resolution
  EXPECT_FALSE(isLoopbackHost("smtp.example.com"));
  EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
}

// These fail before any connection: the addresses below would otherwise hang until the
// connect time-out (TEST-NET) or need name resolution.
TEST(Send, RefusesBeforeConnecting) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://192.0.2.1:9/", "plain http is only allowed to a loopback address"},
      {"http://example.invalid/x", "plain http is only allowed to a loopback address"},
      {"http://127.0.0.1@192.0.2.1/", "plain http is only allowed to a loopback address"},
      {"ftp://127.0.0.1/", "unsupported URL scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported URL scheme \"file\""},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    // Far above the 2 s limit checked below, so a connection attempt that hangs fails the test
    // instead of timing out early enough to pass.
    req.connectTimeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    auto r = send(req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.error) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.url;
  }
  Request bad;
  bad.url = "not a url";
  auto r = send(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid URL")) << r.error().message;
}

TEST(Send, RefusesLineBreaksInHeaders) {
  Request req;
  // With https the plain http rule can't refuse the request first, so the error must come from the
  // header check. It names the header but leaves out the value.
  req.url = "https://192.0.2.1/";
  req.headers = {{"X-Test", "a\r\nInjected: 1"}};
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid header \"X-Test\"");
}

TEST(Send, StoppedTokenCancelsAtOnce) {
  std::stop_source stop;
  // Stopped before send is called, so the error kind must be Cancelled rather than a connection
  // failure.
  stop.request_stop();
  Request req;
  req.url = "https://192.0.2.1/";
  req.stop = stop.get_token();
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace mavol::http
