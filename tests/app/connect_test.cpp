// The connect view: addresses and the router's mapping of a server's port. The UPnP cases run on
// a test LAN with a real miniupnpd in this test process's own network namespace.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/server_fixture.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/upnp_router.hpp"

namespace mavol::testing {
namespace {

class Connect : public AppServers {
 protected:
  database::Server server(int64_t port, const std::string& name = "Friends") {
    database::Server s;
    s.Name = name;
    s.GameID = catalogueGame("cs2").ID;
    s.Port = port;
    auto made = app.core.db->CreateServer(s);
    EXPECT_TRUE(made) << errorOf(made);
    return made ? *made : s;
  }
  void setPort(database::Server& s, int64_t port) {
    s.Port = port;
    ASSERT_TRUE(app.core.db->UpdateServer(s));  // the store takes any number
  }
  std::string flag(int64_t id) { return app.core.db->GetSettingDefault(database::serverKey(id, "upnp_mapped"), "<none>"); }
  std::vector<int> routerPorts(UpnpRouter& r) {
    std::vector<int> out;
    for (const auto& m : r.mappings()) out.push_back(m.external);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool logged(const std::string& text) {
    auto all = activity();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

TEST_F(Connect, PublicAddressFromTheServiceAndSignIn) {
  TempDir dir;
  TestCA ca = makeTestCA(dir.path());
  HttpsStandIn service(ca);
  std::string body = "198.51.100.7\n";
  service.on("/", [&](const httplib::Request&, httplib::Response& r) { r.set_content(body, "text/plain"); });
  ScopedEnv trust("MAVOL_TEST_CA", ca.caCert.string());
  ScopedEnv at("MAVOL_TEST_ENDPOINTS", "publicip=" + service.base());
  auto s = server(27015);
  auto info = app.connect.GetConnectInfo(s.ID);
  ASSERT_TRUE(info) << errorOf(info);
  EXPECT_EQ(app::toJson(*info), parseJson(fmt::format(
      R"({{"publicIp":"198.51.100.7","publicIpError":"","localIp":"{}","port":27015,"upnpOk":false,"message":""}})",
      info->LocalIP)).value());
  // A failed lookup leaves the address empty and says why, for the page to show.
  body = "<html>busy</html>";
  info = app.connect.GetConnectInfo(s.ID);
  EXPECT_EQ(info->PublicIP, "");
  EXPECT_EQ(info->PublicIPError, "could not determine public IP");
  EXPECT_EQ(errorOf(app.connect.GetConnectInfo(9999)), "not found");

  app.core.setUser(std::nullopt);
  for (auto err : {errorOf(app.connect.GetConnectInfo(s.ID)), errorOf(app.connect.OpenServerPort(s.ID)),
                   errorOf(app.connect.CloseServerPort(s.ID))})
    EXPECT_EQ(err, "sign in to continue");
}

class ConnectOnLan : public Connect {
 protected:
  void SetUp() override {
    // The namespace first: the app's own sockets then live in it too.
    if (auto why = enterHomeNetwork(); !why.empty()) GTEST_SKIP() << why;
    Connect::SetUp();
  }
  void TearDown() override {
    if (!IsSkipped()) Connect::TearDown();
  }
  UpnpRouter router;
};

TEST_F(ConnectOnLan, OpenFollowsThePortAndCloseRemovesWhatWasMapped) {
  router.start();
  auto s = server(27015, "Friends & <Family>");
  auto open = app.connect.OpenServerPort(s.ID);
  ASSERT_TRUE(open) << errorOf(open);
  EXPECT_TRUE(open->UPnPOk) << open->Message;
  EXPECT_EQ(open->Message, "Port 27015 is now open on your router.");
  EXPECT_EQ(open->LocalIP, kThisComputer);
  // The address service can't be reached here: the router's external address stands in.
  EXPECT_EQ(open->PublicIP, kRouterPublic);
  EXPECT_EQ(open->PublicIPError, "");
  EXPECT_EQ(flag(s.ID), "1");
  EXPECT_TRUE(logged("Mavol Connect opened port 27015"));
  auto listed = router.mappings();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].description.starts_with("Mavol: Friends &amp; &lt;Family&gt;")) << listed[0].description;

  auto info = app.connect.GetConnectInfo(s.ID);
  EXPECT_TRUE(info->UPnPOk);
  EXPECT_EQ(info->PublicIP, "");  // no fallback outside an open
  EXPECT_NE(info->PublicIPError, "");

  // After a port change the view no longer claims the port is open; a new open moves the mapping.
  setPort(s, 27016);
  EXPECT_FALSE(app.connect.GetConnectInfo(s.ID)->UPnPOk);
  ASSERT_TRUE(app.connect.OpenServerPort(s.ID)->UPnPOk);
  EXPECT_EQ(routerPorts(router), (std::vector<int>{27016, 27016}));

  // Closing after another change removes the port that is really forwarded.
  setPort(s, 27017);
  ASSERT_TRUE(app.connect.CloseServerPort(s.ID));
  EXPECT_TRUE(router.mappings().empty());
  EXPECT_EQ(flag(s.ID), "0");
  EXPECT_TRUE(logged("Mavol Connect closed port 27017"));

  // A port the router can't take is never sent: 70000 would map 4464.
  setPort(s, 70000);
  open = app.connect.OpenServerPort(s.ID);
  EXPECT_FALSE(open->UPnPOk);
  EXPECT_EQ(open->Message, "the server's port must be between 1 and 65535");
  EXPECT_EQ(flag(s.ID), "0");
  EXPECT_TRUE(router.mappings().empty());
  ASSERT_TRUE(app.connect.CloseServerPort(s.ID));

  // Deleting a server removes the mapping it still holds.
  auto other = server(25000, "Other");
  ASSERT_TRUE(app.connect.OpenServerPort(other.ID)->UPnPOk);
  ASSERT_TRUE(app.servers.DeleteServer(other.ID, false));
  EXPECT_TRUE(eventually([&] { return router.mappings().empty(); }, std::chrono::seconds(30)));
}

TEST_F(ConnectOnLan, WithoutARouter) {
  auto s = server(27015);
  auto open = app.connect.OpenServerPort(s.ID);
  ASSERT_TRUE(open) << errorOf(open);
  EXPECT_FALSE(open->UPnPOk);
  EXPECT_EQ(open->Message, "no UPnP-enabled router found on the network");
  EXPECT_EQ(open->PublicIP, "");
  EXPECT_NE(open->PublicIPError, "");  // the lookup's own failure
  EXPECT_EQ(flag(s.ID), "0");
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "upnp_mapped"), "1"));
  ASSERT_TRUE(app.connect.CloseServerPort(s.ID));
  EXPECT_EQ(flag(s.ID), "0");
  EXPECT_TRUE(logged("Mavol Connect closed port 27015"));
}

}  // namespace
}  // namespace mavol::testing
