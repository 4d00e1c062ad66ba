// Remote access in the application: switching it on and off, the identity, the offline paths,
// the pairing card's QR, and phone requests through the Node relay.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app_fixture.hpp"
#include "common/base64.hpp"
#include "database/db.hpp"
#include "remote/relay_peer.hpp"
#include "support/fault_interposer.hpp"
#include "support/eventually.hpp"

namespace mavol::testing {
namespace {

using remote::testing::RelayPeer;

// Runs a started App against a relay of its own, with an administrator signed in because
// `SetRemoteAccess` refuses other roles. The relay's control commands play the phone's side, while
// the tests call the App directly for the PC's side.
class AppRemote : public StartedApp {
 protected:
  void SetUp() override {
    StartedApp::SetUp();
    // Both addresses are in place before a test turns remote access on, so the host connects to
    // this fixture's relay and pairing links start with a known address.
    setenv("MAVOL_RELAY_URL", relay.url().c_str(), 1);
    setenv("MAVOL_REMOTE_APP_URL", "https://panel.test", 1);
    app.core.setUser(database::User{1, "admin", "", "admin", 0});
  }
  void TearDown() override {
    // The host stops first, while the relay it talks to still exists: `relay` is a member here and
    // is destroyed after TearDown but before the inherited `app`.
    app.remote.stopRemote();
    unsetenv("MAVOL_RELAY_URL");
    unsetenv("MAVOL_REMOTE_APP_URL");
    StartedApp::TearDown();
  }
  bool connected() {
    // A failed `GetRemoteAccess` becomes a null Json, whose "connected" is not true, so the poll
    // goes on until it succeeds or times out.
    return eventually([&] { return app.remote.GetRemoteAccess().value_or(Json())["connected"] == true; });
  }
  // Pairs in the order the exchange needs: the phone asks, the host lists the request, the PC
  // accepts it, and the phone learns of it. Without the first wait the answer could come before
  // the request; without the last, a caller could send from a phone not yet paired. The request id
  // returned is also the phone's id in later relay commands.
  std::string pairPhone() {
    auto p = relay.ctl({{"cmd", "pair"}, {"name", "Pixel"}});
    EXPECT_TRUE(eventually([&] { return !(*app.remote.remoteHost())->PendingPairs().empty(); }));
    auto v = app.remote.AnswerRemotePairing(p["reqId"], true);
    EXPECT_TRUE(v) << v.error().message;
    EXPECT_TRUE(eventually([&] { return relay.ctl({{"cmd", "phone"}, {"id", p["reqId"]}}).value("paired", false); }));
    return p["reqId"];
  }
  // No reply and several replies both give a null Json, so a duplicate answer fails the caller's
  // comparison just as a lost one does.
  Json ask(const std::string& id, Json req) {
    auto r = relay.ctl({{"cmd", "request"}, {"id", id}, {"req", req}})["replies"];
    return r.size() == 1 ? r[0] : Json();
  }

  RelayPeer relay;
};

TEST_F(AppRemote, SwitchingOnAndOffKeepsOneHostAndASealedIdentity) {
  ASSERT_TRUE(app.remote.SetRemoteAccess(true));
  auto first = *app.remote.remoteHost();
  ASSERT_TRUE(app.remote.SetRemoteAccess(true));
  // The second switch-on keeps the same host object, yet it is written to the activity list again,
  // hence the count of 2 below.
  EXPECT_EQ(*app.remote.remoteHost(), first);
  ASSERT_TRUE(connected());
  auto acts = activity();
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "Remote access turned on"), 2);

  std::string install = app.core.db->GetSettingDefault("remote_install_id", "");
  EXPECT_EQ(install.size(), 22u);
  // The first frame the relay received carries the identity as it travels, which the stored values
  // are compared with.
  Json hello = relay.frames()[0];
  EXPECT_EQ(hello["install"], install);
  // The secret and key are stored sealed, never as they travel.
  std::string sealed = app.core.db->GetSettingDefault("remote_host_secret", "");
  EXPECT_FALSE(sealed.empty());
  EXPECT_NE(sealed, hello["secret"]);
  EXPECT_EQ(app.core.getSecret("remote_host_secret"), hello["secret"]);
  // The list is stored even with no devices; the default "" would show that nothing was written.
  EXPECT_EQ(app.core.db->GetSettingDefault("remote_devices", ""), "[]");

  ASSERT_TRUE(app.remote.SetRemoteAccess(false));
  EXPECT_EQ(app.remote.remoteHost().error().message, "turn on remote access first");
  EXPECT_EQ(activity().back(), "Remote access turned off");
  // The default is the opposite of the expected value, so a missing "enabled" fails the check.
  EXPECT_EQ(app.remote.GetRemoteAccess()->value("enabled", true), false);
}

// A copy that does no work on its data folder never reaches the relay, whatever is stored, nor
// stores anything for it: phones would reach past its refusal. The working copy's relay goes on.
TEST_F(AppRemote, ACopyThatDoesNoWorkDoesNotConnectTheRelay) {
  ASSERT_TRUE(app.remote.SetRemoteAccess(true));
  ASSERT_TRUE(connected());
  const auto settings = [&] {
    std::vector<std::string> out;
    for (const char* key : {"remote_install_id", "remote_host_secret", "remote_devices"})
      out.push_back(app.core.db->GetSettingDefault(key, ""));
    return out;
  };
  const auto before = settings();

  FakeShell otherShell;
  app::App other;
  // Locks under the data folder fail with ENOLCK only while the second App starts. The failure is
  // lifted straight after, so the calls that follow, on either App, see normal locking.
  faults::failLocksUnder(std::filesystem::canonical(dataDir).string(), ENOLCK);
  other.startup(otherShell);
  faults::failLocksUnder("", 0);
  ASSERT_TRUE(otherShell.fatals.empty());
  const std::string refused = other.core.claims.refusedAll();
  ASSERT_FALSE(refused.empty());
  // With an administrator signed in on the second copy too, the refusal cannot come from a missing
  // sign-in.
  other.core.setUser(database::User{1, "admin", "", "admin", 0});
  EXPECT_FALSE(other.remote.remoteHost()) << "the start-up built a relay host";
  const auto started = other.remote.startRemote();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, refused);
  EXPECT_FALSE(other.remote.remoteHost());

  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(connected());
  other.shutdown();
}

TEST_F(AppRemote, PairingShowsAQrAndPhonesAskThroughTheRelay) {
  ASSERT_TRUE(app.remote.SetRemoteAccess(true));
  ASSERT_TRUE(connected());
  auto pairing = app.remote.StartRemotePairing();
  ASSERT_TRUE(pairing) << pairing.error().message;
  EXPECT_EQ((*pairing)["url"], "https://panel.test/#pair=" +
                                   app.core.db->GetSettingDefault("remote_install_id", "") +
                                   ".123456." + (*app.remote.remoteHost())->hostPub());
  std::string qr = (*pairing)["qr"];
  ASSERT_TRUE(qr.starts_with("data:image/png;base64,"));
  // 22 is the length of `data:image/png;base64,`; what follows is the image itself.
  auto png = base64::decode(qr.substr(22));
  ASSERT_TRUE(png);
  // PNG signature, then the IHDR's width and height, big-endian.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // The signature takes 8 bytes, the chunk length 4 and the name "IHDR" 4, so the width starts at
  // 16 and the height at 20. For 320 the bytes are 0, 0, 1, 64, and 256 + 64 = 320. The casts to
  // `uint8_t` keep a byte above 127 from being sign-extended where `char` is signed.
  auto be32 = [&](size_t at) {
    return (uint8_t((*png)[at]) << 24) | (uint8_t((*png)[at + 1]) << 16) |
           (uint8_t((*png)[at + 2]) << 8) | uint8_t((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 320u);

  std::string phone = pairPhone();
  auto view = app.remote.GetRemoteAccess();
  ASSERT_EQ((*view)["devices"].size(), 1u);
  EXPECT_EQ((*view)["devices"][0]["name"], "Pixel");
  // The token the phone holds must not be found in the stored device list.
  EXPECT_EQ(app.core.db->GetSettingDefault("remote_devices", "").find(relay.ctl({{"cmd", "phone"}, {"id", phone}})["box"]["token"].get<std::string>()), std::string::npos);

  // No sign-in on the PC is needed for the phone's ops.
  app.core.setUser(std::nullopt);
  Json hello = ask(phone, {{"op", "hello"}});
  EXPECT_EQ(hello["data"]["version"], "1.11.1");
  EXPECT_EQ(hello["data"]["ops"].size(), 11u);
  EXPECT_EQ(ask(phone, {{"op", "servers"}})["data"], Json::array());
  EXPECT_EQ(ask(phone, {{"op", "start"}, {"server", 42}})["error"], "server not found");
  EXPECT_EQ(ask(phone, {{"op", "backup"}, {"server", 42}})["error"], "server not found");
  Json act = ask(phone, {{"op", "activity"}})["data"];
  // The pairing came after the switch-on yet stands at index 0: this op lists the newest entry
  // first, while `activity()` has it at the back.
  EXPECT_EQ(act[0]["message"], "Remote access: paired \"Pixel\"");
  app.core.setUser(database::User{1, "admin", "", "admin", 0});

  // Revoking with remote access off edits the stored list only.
  app.remote.stopRemote();
  std::string id = (*view)["devices"][0]["id"];
  // An unknown id is not an error and removes nothing.
  ASSERT_TRUE(app.remote.RevokeRemoteDevice("not-there"));
  EXPECT_EQ(app.remote.loadRemoteDevices().size(), 1u);
  ASSERT_TRUE(app.remote.RevokeRemoteDevice(id));
  EXPECT_TRUE(app.remote.loadRemoteDevices().empty());
}

TEST_F(AppRemote, NewIdentityEmptiesTheDeviceList) {
  ASSERT_TRUE(app.remote.SetRemoteAccess(true));
  ASSERT_TRUE(connected());
  pairPhone();
  ASSERT_EQ(app.remote.loadRemoteDevices().size(), 1u);
  app.remote.stopRemote();
  // Emptying the stored secret while the host is stopped makes the next start create a new
  // identity. The phone was paired with the old one, so both the stored list and the new host's
  // list must come up empty.
  ASSERT_TRUE(app.core.db->SetSetting("remote_host_secret", ""));
  ASSERT_TRUE(app.remote.startRemote());
  EXPECT_TRUE(app.remote.loadRemoteDevices().empty());
  EXPECT_TRUE((*app.remote.remoteHost())->Devices().empty());
}

TEST_F(AppRemote, AccountViewAndOfflineSignOut) {
  const std::string a(22, 'a'), b(22, 'b');
  // Stores two account entries and one paired phone. The view shows the second account, and
  // signing out removes both accounts but leaves the phone.
  app.core.db->SetSetting("remote_devices",
                     dumpJson(remote::devicesToJson(
                         {{"acct_" + a.substr(0, 16), "Mavol account (a@x)", "p", "", 5, 7, a, "a@x"},
                          {"acct_" + b.substr(0, 16), "Mavol account (b@x)", "p", "", 9, 0, b, "b@x"},
                          {"phone", "Phone", "p", "h", 1, 0, "", ""}})));
  auto v = app.remote.GetAccount();
  EXPECT_EQ((*v)["email"], "b@x");
  EXPECT_EQ((*v)["pending"], Json::array());
  ASSERT_TRUE(app.remote.SignOutAccount());
  ASSERT_EQ(app.remote.loadRemoteDevices().size(), 1u);
  EXPECT_EQ(activity().back(), "Mavol account: signed out on this PC");
  EXPECT_EQ(app.remote.GetAccount()->value("linked", true), false);

  app.core.setUser(database::User{2, "op", "", "operator", 0});
  EXPECT_EQ(app.remote.SetRemoteAccess(true).error().message, "administrator access required");
}

// Signing in needs the relay, so it turns remote access on; when the relay can't be reached,
// remote access is left as it was, off or on.
TEST_F(AppRemote, AFailedSignInLeavesRemoteAccessAsItWas) {
  setenv("MAVOL_RELAY_URL", "ws://127.0.0.1:1", 1);  // nothing listens there
  // Shortens the polling interval so that waiting for a relay that cannot answer ends quickly.
  app.remote.pollEvery = std::chrono::milliseconds(1);
  for (bool wasOn : {false, true}) {
    SCOPED_TRACE(wasOn ? "was on" : "was off");
    // Switching on succeeds even though the relay is out of reach, since it does not wait for the
    // connection. That makes the "was on" round possible.
    ASSERT_TRUE(app.remote.SetRemoteAccess(wasOn));
    auto signIn = app.remote.SignInAccount();
    ASSERT_FALSE(signIn);
    EXPECT_EQ(signIn.error().message, "couldn't reach Mavol's relay — check this PC's internet connection");
    EXPECT_EQ(app.remote.GetRemoteAccess()->value("enabled", !wasOn), wasOn);
    EXPECT_EQ(app.remote.remoteHost().has_value(), wasOn);
  }
}

}  // namespace
}  // namespace mavol::testing
