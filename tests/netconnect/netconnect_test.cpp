// Addresses and router mappings: the public-address service as a loopback stand-in, and a real
// miniupnpd on a test LAN in a network namespace of the test process.

#include "netconnect/netconnect.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/igd_stand_in.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/upnp_router.hpp"

namespace mavol::testing {
namespace {

TEST(PublicIP, TheServiceAnswerAnErrorPageAndNoAnswer) {
  TempDir dir;
  TestCA ca = makeTestCA(dir.path());
  HttpsStandIn service(ca);
  std::string body;
  int status = 200;
  service.on("/", [&](const httplib::Request&, httplib::Response& r) {
    r.status = status;
    r.set_content(body, "text/plain");
  });
  ScopedEnv trust("MAVOL_TEST_CA", ca.caCert.string());
  ScopedEnv at("MAVOL_TEST_ENDPOINTS", "publicip=" + service.base());

  struct Case {
    std::string body;
    int status;
    std::string want;  // the address, or the error
  } cases[] = {
      {" 203.0.113.9\n", 200, "203.0.113.9"},
      {"2001:db8::7", 200, "2001:db8::7"},
      {"203.0.113.9", 503, "203.0.113.9"},  // the status is not examined
      {"<html>Service unavailable</html>", 503, "could not determine public IP"},
      {"203.0.113.999", 200, "could not determine public IP"},
      {std::string(5000, '1'), 200, "could not determine public IP"},
  };
  for (const auto& c : cases) {
    body = c.body;
    status = c.status;
    auto got = netconnect::PublicIP();
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.body.substr(0, 40);
  }
  // No answer: the transport's failure comes back as it is.
  ScopedEnv closed("MAVOL_TEST_ENDPOINTS", "publicip=https://127.0.0.1:9");
  auto none = netconnect::PublicIP();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message, "could not determine public IP");
}

class HomeNetwork : public ::testing::Test {
 protected:
  void enter(bool route = true) {
    if (auto why = enterHomeNetwork(route); !why.empty()) GTEST_SKIP() << why;
  }
  UpnpRouter router;
};

TEST_F(HomeNetwork, ForwardMapsBothProtocolsToThisComputerAndUnforwardRemovesThem) {
  enter();
  if (IsSkipped()) return;
  router.start();
  EXPECT_EQ(netconnect::LocalIP(), kThisComputer);
  auto ext = netconnect::Forward(27015, "Mavol: Test");
  ASSERT_TRUE(ext) << ext.error().message;
  EXPECT_EQ(*ext, kRouterPublic);
  auto list = router.mappings();
  ASSERT_EQ(list.size(), 2u) << router.logText();
  std::sort(list.begin(), list.end(), [](const Mapping& a, const Mapping& b) { return a.proto < b.proto; });
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].proto, i == 0 ? "TCP" : "UDP");
    EXPECT_EQ(list[i].external, 27015);
    EXPECT_EQ(list[i].internal, 27015);
    EXPECT_EQ(list[i].client, kThisComputer);
    EXPECT_EQ(list[i].description, "Mavol: Test");
  }

  ASSERT_TRUE(netconnect::Unforward(27015));
  EXPECT_TRUE(router.mappings().empty());
}

TEST_F(HomeNetwork, AnOlderRouterIsFoundThroughItsVersionOneService) {
  enter();
  if (IsSkipped()) return;
  router.start(true);
  auto fwd = netconnect::Forward(2456, "Mavol: Old");
  ASSERT_TRUE(fwd) << fwd.error().message;
  auto list = router.mappings();
  ASSERT_EQ(list.size(), 2u) << router.logText();
  EXPECT_NE(router.logText().find("WANIPConnection:1#AddPortMapping"), std::string::npos);
}

TEST_F(HomeNetwork, MarkupInTheDescriptionStaysText) {
  enter();
  if (IsSkipped()) return;
  router.start();
  // Unescaped, this would close the description and name another internal client.
  const std::string name = "A<b>&c</NewPortMappingDescription><NewInternalClient>10.9.9.9</NewInternalClient>";
  auto fwd = netconnect::Forward(25565, name);
  ASSERT_TRUE(fwd) << fwd.error().message;
  auto list = router.mappings();
  ASSERT_EQ(list.size(), 2u);
  // This router keeps the text as it arrived, entities and all, cut to its own length.
  for (const auto& m : list) {
    EXPECT_EQ(m.client, kThisComputer);
    EXPECT_TRUE(m.description.starts_with("A&lt;b&gt;&amp;c&lt;/NewPortMappingDescription&gt;")) << m.description << router.logText();
  }
}

TEST_F(HomeNetwork, ARouterRefusingUdpKeepsTcpAndSaysWhy) {
  enter();
  if (IsSkipped()) return;
  IgdStandIn gateway;
  ASSERT_TRUE(gateway.start());
  auto fwd = netconnect::Forward(27015, "Mavol: Half");
  ASSERT_FALSE(fwd);
  EXPECT_EQ(fwd.error().message, "the router rejected the port mapping: ConflictInMappingEntry (718)");
  std::vector<std::string> adds;
  for (const auto& body : gateway.requests())
    if (body.find("AddPortMapping") != std::string::npos) adds.push_back(body);
  ASSERT_EQ(adds.size(), 2u);  // both tried, TCP first
  for (const char* field : {"<NewRemoteHost></NewRemoteHost>", "<NewExternalPort>27015</NewExternalPort>",
                            "<NewInternalPort>27015</NewInternalPort>", "<NewInternalClient>192.168.77.2</NewInternalClient>",
                            "<NewEnabled>1</NewEnabled>", "<NewPortMappingDescription>Mavol: Half</NewPortMappingDescription>",
                            "<NewLeaseDuration>0</NewLeaseDuration>"})
    for (const auto& body : adds) EXPECT_NE(body.find(field), std::string::npos) << field;
  EXPECT_NE(adds[0].find("<NewProtocol>TCP</NewProtocol>"), std::string::npos);
  EXPECT_NE(adds[1].find("<NewProtocol>UDP</NewProtocol>"), std::string::npos);
}

// What a gateway says is checked, not trusted: a description or an answer over 1 MiB, an answer
// that is no success response, and an external address that is not IPv4 all count as failures.
TEST_F(HomeNetwork, AGatewaysAnswersAreCheckedNotTrusted) {
  enter();
  if (IsSkipped()) return;
  const std::string big(1100 * 1024, ' ');
  auto soap = [](const std::string& inner) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)" + inner +
           "</s:Body></s:Envelope>";
  };
  const std::string added = soap(fmt::format(R"(<u:AddPortMappingResponse xmlns:u="{}"/>)", IgdStandIn::kService));
  auto external = [&](const std::string& addr) {
    return soap(fmt::format(R"(<u:GetExternalIPAddressResponse xmlns:u="{}"><NewExternalIPAddress>{}</NewExternalIPAddress></u:GetExternalIPAddressResponse>)",
                            IgdStandIn::kService, addr));
  };
  struct Case {
    const char* name;
    bool bigDescription;
    int status;
    std::string addAnswer;  // "" leaves AddPortMapping to the gateway's usual answer
    std::string externalAnswer;
    std::string want;  // Forward's address, or its error
  } cases[] = {
      {"description over 1 MiB", true, 200, added, external("45.67.89.10"), "no UPnP-enabled router found on the network"},
      {"answer over 1 MiB", false, 200, added + big, external("45.67.89.10"),
       "the router rejected the port mapping: the router's answer is too large"},
      {"empty 200", false, 200, " ", external("45.67.89.10"),
       "the router rejected the port mapping: the router's answer is not a response to AddPortMapping"},
      {"error page", false, 500, "<html>oops</html>", external("45.67.89.10"),
       "the router rejected the port mapping: the router answered 500 Internal Server Error"},
      {"another action's response", false, 200, external("45.67.89.10"), external("45.67.89.10"),
       "the router rejected the port mapping: the router's answer is not a response to AddPortMapping"},
      {"a success", false, 200, added, external(" 45.67.89.10 "), "45.67.89.10"},
      {"external address, a name", false, 200, added, external("router.example"), ""},
      {"external address, IPv6", false, 200, added, external("2001:db8::1"), ""},
      {"external address answer over 1 MiB", false, 200, added, external("45.67.89.10") + big, ""},
  };
  for (const auto& c : cases) {
    IgdStandIn gateway;
    if (c.bigDescription)
      gateway.description = [&](httplib::Response& r) { r.set_content(IgdStandIn::descriptionXml(big), "text/xml"); };
    gateway.control = [&](const std::string& body, httplib::Response& r) {
      const bool add = body.find("AddPortMapping") != std::string::npos;
      r.status = add ? c.status : 200;
      r.set_content(add ? c.addAnswer : c.externalAnswer, "text/xml");
      return true;
    };
    ASSERT_TRUE(gateway.start());
    auto fwd = netconnect::Forward(27015, "Mavol: Test");
    EXPECT_EQ(fwd ? *fwd : fwd.error().message, c.want) << c.name;
  }
}

TEST_F(HomeNetwork, NoRouterAndNoRoute) {
  enter(false);
  if (IsSkipped()) return;
  EXPECT_EQ(netconnect::Forward(27015, "x").error().message, "no UPnP-enabled router found on the network");
  EXPECT_EQ(netconnect::Unforward(27015).error().message, "no UPnP-enabled router found");
  router.start();
  EXPECT_EQ(netconnect::LocalIP(), "");
  EXPECT_EQ(netconnect::Forward(27015, "x").error().message, "could not determine this machine's LAN IP");
  EXPECT_TRUE(router.mappings().empty());
}

}  // namespace
}  // namespace mavol::testing
