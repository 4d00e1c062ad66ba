// Which proxy the relay connection takes from the environment, and the ones it refuses.
#include <gtest/gtest.h>

#include "remote/proxy.hpp"
#include "support/scoped_env.hpp"

namespace mavol::remote {
namespace {

using mavol::testing::ScopedEnv;

TEST(RelayProxy, FromTheEnvironment) {
  struct Case {
    std::string https, http, noProxy, host, port;
    bool tls;
    std::string want;  // "host:port", "direct", or the error
  } cases[] = {
      {"", "", "", "relay.example.com", "443", true, "direct"},
      {"http://proxy.lan:3128", "", "", "relay.example.com", "443", true, "proxy.lan:3128"},
      // An explicit port is the proxy's, whatever it is; without one, libcurl's default.
      {"http://proxy.lan:443", "", "", "relay.example.com", "443", true, "proxy.lan:443"},
      {"HTTP://proxy.lan", "", "", "relay.example.com", "443", true, "proxy.lan:1080"},
      {"proxy.lan:8080/", "", "", "relay.example.com", "443", true, "proxy.lan:8080"},
      {"http://[fd00::1]:3128", "", "", "relay.example.com", "443", true, "fd00::1:3128"},
      // ws takes HTTP_PROXY, wss HTTPS_PROXY.
      {"", "http://p:1", "", "relay.example.com", "80", true, "direct"},
      {"", "http://p:1", "", "relay.example.com", "80", false, "p:1"},
      // Loopback and NO_PROXY go direct, before the proxy's text is looked at.
      {"https://proxy.lan", "", "", "127.0.0.1", "443", true, "direct"},
      {"http://p:1", "", "example.com", "relay.example.com", "443", true, "direct"},
      {"http://p:1", "", " .Example.COM ", "relay.example.com", "443", true, "direct"},
      {"http://p:1", "", "ample.com", "relay.example.com", "443", true, "p:1"},
      {"http://p:1", "", "relay.example.com:443", "relay.example.com", "443", true, "direct"},
      {"http://p:1", "", "relay.example.com:8443", "relay.example.com", "443", true, "p:1"},
      {"http://p:1", "", "x.org,*", "relay.example.com", "443", true, "direct"},
      // Never bypassed: a proxy this client can't use is an error.
      {"https://proxy.lan:8443", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY must be an http:// address"},
      {"socks5://proxy.lan:1080", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY must be an http:// address"},
      {"http://user:secret@proxy.lan:3128", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY has a user name, which remote access can't use"},
      {"http://proxy.lan:99999", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY is not a valid address"},
      {"http://proxy.lan:0", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY is not a valid address"},
      {"http://proxy.lan:x1", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY is not a valid address"},
      {"http://fd00::1:3128", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY is not a valid address"},
      {"http://:3128", "", "", "relay.example.com", "443", true,
       "the proxy in HTTPS_PROXY is not a valid address"},
  };
  ScopedEnv lowerHttps("https_proxy", std::nullopt), lowerHttp("http_proxy", std::nullopt),
      lowerNo("no_proxy", std::nullopt);
  for (const auto& c : cases) {
    auto opt = [](const std::string& v) {
      return v.empty() ? std::nullopt : std::optional<std::string>(v);
    };
    ScopedEnv https("HTTPS_PROXY", opt(c.https)), http("HTTP_PROXY", opt(c.http)),
        no("NO_PROXY", opt(c.noProxy));
    auto p = proxyFor(c.host, c.port, c.tls);
    std::string got = !p ? p.error().message : *p ? (*p)->host + ":" + (*p)->port : "direct";
    EXPECT_EQ(got, c.want) << c.https << " | " << c.http << " | " << c.noProxy << " | " << c.host;
  }
  // The lower-case names count too, and the error names the one that was read.
  ScopedEnv https("HTTPS_PROXY", std::nullopt), lower("https_proxy", "ftp://p");
  EXPECT_EQ(proxyFor("relay.example.com", "443", true).error().message,
            "the proxy in https_proxy must be an http:// address");
}

}  // namespace
}  // namespace mavol::remote
