/*
 * Tests the notification settings and their delivery through a started app, with a webhook and an
 * SMTP peer on loopback. Settings go in through SetNotifyConfig() or straight into the store and
 * come back in two forms: notifyConfig() has the real password for sending, GetNotifyConfig() the
 * masked one for the page. Events take two steps: notificationFor() turns a name and payload into
 * a title and text, and maybeNotify() sends them out. Reading or changing settings and sending a
 * test message need signIn() first; delivering an event does not. Both peers queue what they
 * receive, so tests wait for it with next().
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "app/notify.hpp"
#include "app/registry.hpp"
#include "common/base64.hpp"
#include "support/http_stand_in.hpp"
#include "database/db.hpp"
#include "notify/smtp_peer.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {
namespace {

using namespace std::chrono_literals;
const std::string kMask(secretbox::kMask);

// Success gives an empty string, so comparing with "" shows the actual message when a call fails
// unexpectedly.
std::string errorOf(const Status& st) { return st ? "" : st.error().message; }

class NotifyApp : public testing::StartedApp {
 protected:
  // Puts an admin in place directly, without a password or a session. The settings calls refuse to
  // work until a user is set.
  void signIn() { app.core.setUser(database::User{1, "admin", "", "admin", 0}); }
  std::string stored(std::string_view key) { return app.core.db->GetSettingDefault(key, "<none>"); }

  // Saving doesn't contact the servers named here, so these addresses only have to survive the
  // round trip.
  NotifyConfig sample() {
    NotifyConfig c;
    c.DiscordWebhook = "https://discord.example/api/webhooks/1/abc";
    c.SMTPHost = "smtp.example.org";
    c.SMTPPort = 2525;
    c.SMTPUser = "mavol@example.org";
    c.SMTPPass = "hunter2";
    c.SMTPFrom = "";
    c.SMTPTo = "ops@example.org";
    return c;
  }
};

TEST_F(NotifyApp, SettingsRoundTripWithTheMask) {
  signIn();
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(sample())), "");
  EXPECT_EQ(stored("notify_smtp_port"), "2525");
  EXPECT_NE(stored("notify_smtp_pass"), "hunter2");  // sealed
  EXPECT_EQ(app.notifications.notifyConfig().SMTPPass, "hunter2");

  NotifyConfig shown = app.notifications.GetNotifyConfig();
  // A password is set, so the page gets the mask in its place, while the other fields are shown as
  // stored.
  EXPECT_EQ(shown.SMTPPass, kMask);
  EXPECT_EQ(shown.SMTPHost, "smtp.example.org");

  // The page sends the mask back unchanged: the password stays.
  shown.SMTPTo = "ops@example.org, dev@example.org";
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(shown)), "");
  EXPECT_EQ(app.notifications.notifyConfig().SMTPPass, "hunter2");
  EXPECT_EQ(app.notifications.notifyConfig().SMTPTo, "ops@example.org, dev@example.org");

  // The mask cannot carry the password to another server, port or user.
  for (auto change : {+[](NotifyConfig& c) { c.SMTPHost = "smtp.elsewhere.example"; },
                      +[](NotifyConfig& c) { c.SMTPPort = 465; },
                      +[](NotifyConfig& c) { c.SMTPUser = "other@example.org"; }}) {
    // Starts from the form the server last accepted, which still carries the mask, and changes one
    // of host, port or user.
    NotifyConfig moved = shown;
    // change is a plain function pointer. The unary plus on the lambdas gives all three that one
    // type; without it the braced list would have no common type to loop over.
    change(moved);
    // The recipient is changed as well, so a save that wrote some fields before refusing the mask
    // would show up in the check below.
    moved.SMTPTo = "changed@example.org";
    EXPECT_EQ(errorOf(app.notifications.SetNotifyConfig(moved)), "enter the SMTP password again: the server or user name changed");
    EXPECT_EQ(app.notifications.notifyConfig().SMTPTo, "ops@example.org, dev@example.org");  // nothing written
  }

  // An empty password is not the mask: it clears the stored one. With nothing stored, the page is
  // shown an empty field instead of the mask.
  shown.SMTPPass = "";
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(shown)), "");
  EXPECT_EQ(app.notifications.notifyConfig().SMTPPass, "");
  EXPECT_EQ(app.notifications.GetNotifyConfig().SMTPPass, "");
}

TEST_F(NotifyApp, PortFallsBackTo587) {
  // Zero, text, an empty value and a number with a leading space all count as no port. " 25" gives
  // 587, while "25" further down gives 25.
  for (const char* text : {"0", "abc", "", " 25"}) {
    ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_port", text));
    EXPECT_EQ(app.notifications.notifyConfig().SMTPPort, 587) << text;
  }
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_port", "25"));
  EXPECT_EQ(app.notifications.notifyConfig().SMTPPort, 25);
}

TEST_F(NotifyApp, SignedOut) {
  // With a host in the store, an empty record below can only come from the missing user and not
  // from empty settings.
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_host", "smtp.example.org"));
  NotifyConfig c = app.notifications.GetNotifyConfig();
  EXPECT_EQ(toJson(c), toJson(NotifyConfig{}));
  // The signed-out record is a default one with port 0; the fallback to 587 is not applied to it.
  EXPECT_EQ(toJson(c)["smtpPort"], 0);
  EXPECT_EQ(errorOf(app.notifications.SetNotifyConfig(sample())), "sign in to continue");
  EXPECT_EQ(errorOf(app.notifications.TestNotify()), "sign in to continue");
  // The refused save stopped before it wrote anything.
  EXPECT_EQ(stored("notify_discord"), "<none>");
}

TEST_F(NotifyApp, BoundThroughTheRegistry) {
  signIn();
  Registry reg;
  app.notifications.registerOps(reg);
  // These are the field names the page uses. The whole record is compared on the way back, so a
  // renamed or dropped field would fail.
  Json rec = {{"discordWebhook", ""}, {"smtpHost", "smtp.example.org"}, {"smtpPort", 587}, {"smtpUser", "u"},
              {"smtpPass", "p"},      {"smtpFrom", "from@example.org"}, {"smtpTo", "a@example.org"}};
  auto set = reg.call("SetNotifyConfig", Json::array({rec}));
  ASSERT_TRUE(set) << set.error().message;
  // A call with nothing to return gives JSON null, which is a success and not an error.
  EXPECT_EQ(*set, nullptr);
  auto got = reg.call("GetNotifyConfig", Json::array());
  ASSERT_TRUE(got) << got.error().message;
  // The record comes back as it was sent, except for the password.
  rec["smtpPass"] = kMask;
  EXPECT_EQ(*got, rec);

  Json bad = rec;
  // Types are not converted: a port sent as text refuses the whole record.
  bad["smtpPort"] = "587";
  EXPECT_FALSE(reg.call("SetNotifyConfig", Json::array({bad})));
  EXPECT_FALSE(reg.call("SetNotifyConfig", Json::array({"not a record"})));
}

TEST_F(NotifyApp, Rules) {
  database::Server s;
  s.Name = "Alpha";
  // A server needs an existing game, and the first in the list will do, as the rules use nothing
  // but the server's name.
  s.GameID = (*app.core.db->ListGames())[0].ID;
  auto created = app.core.db->CreateServer(s);
  ASSERT_TRUE(created);

  Json seven = Json::array();
  for (int i = 1; i <= 7; ++i) seven.push_back("line " + std::to_string(i));
  // A want of nullopt means the event must not cause a notification.
  struct Case {
    std::string event;
    Json payload;
    std::optional<Notification> want;
  };
  // Besides the plain cases, the table covers odd payloads: an unknown server ID is named "A
  // server", an empty reason drops the brackets, a message that isn't text becomes empty, and a
  // payload that isn't an object gives no notification.
  const std::vector<Case> cases = {
      {"server:status", {{"serverId", created->ID}, {"status", "running"}},
       Notification{"Mavol: server online", "Server \"Alpha\" is now online."}},
      {"server:status", {{"serverId", 9999}, {"status", "running"}},
       Notification{"Mavol: server online", "Server \"A server\" is now online."}},
      {"server:status", {{"serverId", created->ID}, {"status", "starting"}}, std::nullopt},
      {"server:status", {{"serverId", created->ID}, {"status", "stopped"}}, std::nullopt},
      {"server:crash", {{"name", "Alpha"}}, Notification{"Mavol: server crashed", "Server \"Alpha\" crashed"}},
      {"server:crash", {{"name", "Alpha"}, {"reason", "exit status 1"}, {"lastLines", seven}},
       Notification{"Mavol: server crashed",
                    "Server \"Alpha\" crashed (exit status 1). Last output:\nline 3\nline 4\nline 5\nline 6\nline 7"}},
      {"server:crash", {{"name", "Alpha"}, {"reason", ""}, {"lastLines", Json::array({"only"})}},
       Notification{"Mavol: server crashed", "Server \"Alpha\" crashed. Last output:\nonly"}},
      {"server:crashloop", {{"message", "Alpha crashed 4 times"}},
       Notification{"Mavol: server keeps crashing", "Alpha crashed 4 times"}},
      {"mods:updates", {{"message", "2 mods have updates"}},
       Notification{"Mavol: mod updates available", "2 mods have updates"}},
      {"mods:updates", {{"message", 5}}, Notification{"Mavol: mod updates available", ""}},
      {"server:console", {{"line", "hello"}}, std::nullopt},
      {"server:crash", Json::array({"not an object"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = app.notifications.notificationFor(c.event, c.payload);
    // Checked first and fatally, so want can be read safely inside the if: it has a value whenever
    // got does.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.event << " " << c.payload.dump();
    if (got) {
      EXPECT_EQ(got->title, c.want->title) << c.payload.dump();
      EXPECT_EQ(got->text, c.want->text) << c.payload.dump();
    }
  }
}

// A webhook stand-in that remembers the contents it was sent.
class Webhook {
 public:
  // The routes are set before the server starts. /hook answers 204, which counts as delivered, and
  // /broken answers 400 to make a channel fail.
  Webhook() {
    web.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      contents_.push_back(parseJson(req.body).value_or(Json())["content"].get<std::string>());
      cv_.notify_all();
      res.status = 204;
    });
    web.server().Post("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 400; });
    web.start();
  }
  std::string url(const std::string& path = "/hook") { return web.url(path); }
  // Takes the oldest message out of the queue, waiting for one if needed. After the limit it
  // returns nullopt, so a message that never comes fails the comparison instead of hanging the
  // test.
  std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a message that arrived before the call is found
    // at once.
    if (!cv_.wait_for(lock, limit, [&] { return !contents_.empty(); })) return std::nullopt;
    std::string c = contents_.front();
    contents_.erase(contents_.begin());
    return c;
  }

 private:
  testing::StandIn<> web;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> contents_;
};

// The SMTP peer records a mail's data in base64. This decodes the first message of a record, and
// value() throws if the text can't be decoded.
std::string messageData(const Json& rec) {
  return base64::decode(rec["messages"][0]["data"].get<std::string>()).value();
}

TEST_F(NotifyApp, TestNotifyReportsEachChannel) {
  signIn();
  EXPECT_EQ(errorOf(app.notifications.TestNotify()), "configure a Discord webhook or an SMTP server first");

  NotifyConfig c;
  // A host alone is enough for e-mail to count as configured, so the complaint changes from a
  // missing channel to a missing recipient.
  c.SMTPHost = "127.0.0.1";
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(c)), "");
  EXPECT_EQ(errorOf(app.notifications.TestNotify()), "no email recipient configured");

  Webhook hook;
  testing::SmtpPeer peer;
  c.DiscordWebhook = hook.url();
  c.SMTPPort = peer.plainPort();  // loopback, no TLS, no user
  c.SMTPFrom = "mavol@pc.example";
  c.SMTPTo = "ops@example.org";
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(c)), "");
  ASSERT_EQ(errorOf(app.notifications.TestNotify()), "");
  EXPECT_EQ(hook.next(), "Mavol test notification \u2014 your channels are working.");
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  std::string data = messageData(*rec);
  // The line breaks on both sides make sure the subject is a whole header line and not part of
  // another.
  EXPECT_NE(data.find("\r\nSubject: Mavol test notification\r\n"), std::string::npos) << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\nThis is a test notification from Mavol.\r\n")) << data;

  // Discord's error wins over e-mail's.
  c.DiscordWebhook = hook.url("/broken");
  // Nothing is expected to listen on port 1, so e-mail fails too and both channels have an error
  // to report.
  c.SMTPPort = 1;
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(c)), "");
  EXPECT_EQ(errorOf(app.notifications.TestNotify()), "Discord webhook returned 400 Bad Request");
  // Without the webhook, the e-mail error that was hidden before comes through and names the host
  // and port.
  c.DiscordWebhook = "";
  ASSERT_EQ(errorOf(app.notifications.SetNotifyConfig(c)), "");
  EXPECT_NE(errorOf(app.notifications.TestNotify()).find("127.0.0.1 port 1"), std::string::npos);
}

TEST_F(NotifyApp, EventsReachBothChannels) {
  Webhook hook;
  testing::SmtpPeer peer;
  // Written straight into the store without signing in: events come from the running program and
  // must reach the channels with no user present.
  ASSERT_TRUE(app.core.db->SetSetting("notify_discord", hook.url()));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_host", "127.0.0.1"));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_port", std::to_string(peer.plainPort())));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_from", "mavol@pc.example"));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_to", "ops@example.org"));

  app.notifications.maybeNotify("server:crash", {{"name", "Alpha"}, {"reason", "signal: killed"}});
  EXPECT_EQ(hook.next(), "Server \"Alpha\" crashed (signal: killed)");  // no title on Discord
  auto rec = peer.next();
  ASSERT_TRUE(rec);
  std::string data = messageData(*rec);
  // The title that Discord leaves out serves as the subject here, while both channels carry the
  // same text.
  EXPECT_NE(data.find("\r\nSubject: Mavol: server crashed\r\n"), std::string::npos) << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\nServer \"Alpha\" crashed (signal: killed)\r\n")) << data;
}

}  // namespace
}  // namespace mavol::app
