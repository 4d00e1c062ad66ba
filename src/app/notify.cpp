// Notifications: settings, rules and background sends.

#include "app/notify.hpp"

#include <climits>
#include <utility>
#include <vector>

#include "app/remoteaccess.hpp"
#include "common/text.hpp"
#include "database/db.hpp"
#include "notify/discord.hpp"
#include "notify/email.hpp"
#include "process/task_group.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

namespace {

// Turns server and mod events into short messages for Discord and email, and lets a signed-in user
// read, change and test the channel settings. An event enters at maybeNotify, notificationFor
// decides whether it becomes a message, and dispatch reads the settings afresh and gives each
// configured channel its own background task. The settings are stored under separate keys, with
// the SMTP password going through the core's secret functions. GetNotifyConfig hands that password
// out only as a mask, which SetNotifyConfig turns back into the stored one on saving.
constexpr std::string_view kDiscordKey = "notify_discord";
constexpr std::string_view kHostKey = "notify_smtp_host";
constexpr std::string_view kPortKey = "notify_smtp_port";
constexpr std::string_view kUserKey = "notify_smtp_user";
constexpr std::string_view kPassKey = "notify_smtp_pass";
constexpr std::string_view kFromKey = "notify_smtp_from";
constexpr std::string_view kToKey = "notify_smtp_to";

// The newest lines of a crash that go into its message.
constexpr size_t kCrashLines = 5;

// Sends outlive the call that started them; they hold copies of what they need, never the feature.
process::TaskGroup& sendTasks() {
  // Built at the first send and shared by the whole process, so a task is not tied to the
  // Notifications object that spawned it.
  static process::TaskGroup tasks;
  return tasks;
}

// Gives "" for a missing key and for a value that is not a string alike, so an incomplete payload
// still yields a message.
std::string text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Stricter than text(): a missing member is "", but one of the wrong type is an error the caller
// gets to see.
Result<std::string> stringMember(const Json& j, std::string_view key) {
  if (!j.contains(key)) return std::string();
  return getString(j, key);
}

// The reason and the output are both optional. With both, the text reads: Server "Alpha" crashed
// (reason). Last output: and then the lines.
std::string crashText(const Json& payload) {
  std::string out = "Server \"" + text(payload, "name") + "\" crashed";
  if (std::string reason = text(payload, "reason"); !reason.empty()) out += " (" + reason + ")";
  auto it = payload.find("lastLines");
  if (it != payload.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> lines;
    for (const auto& l : *it) {
      // One entry that is not a string drops the whole list; the name and reason gathered so far
      // still go out.
      if (!l.is_string()) return out;  // not a list of texts
      lines.push_back(l.get<std::string>());
    }
    // With 8 lines, from is 3 and the entries 3 to 7 are kept. The comparison comes first because
    // the unsigned subtraction would wrap for fewer than 5.
    size_t from = lines.size() > kCrashLines ? lines.size() - kCrashLines : 0;
    out += ". Last output:\n" + join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
  }
  return out;
}

std::string onlineText(database::DB& db, const Json& payload) {
  std::string name = "A server";
  auto it = payload.find("serverId");
  if (it != payload.end() && it->is_number_integer()) {
    // The name comes from the database, not the payload. An id that does not convert or a server
    // that is not found leaves the fallback name.
    if (auto id = asInt(*it, "serverId"); id)
      if (auto s = db.GetServer(*id); s) name = s->Name;
  }
  return "Server \"" + name + "\" is now online.";
}

}  // namespace

// Stops at the first bad member. A port left out stays 0, which SetNotifyConfig stores as "0" and
// notifyConfig reads back as 587.
Result<NotifyConfig> NotifyConfig::fromJson(const Json& j) {
  if (!j.is_object()) return fail("notification settings must be an object");
  NotifyConfig c;
  struct Field {
    std::string_view key;
    std::string NotifyConfig::*member;
  };
  // Pairs each JSON name with the member it fills, so the loop treats all text settings alike. The
  // port is a number and is handled after it.
  static constexpr Field kFields[] = {
      {"discordWebhook", &NotifyConfig::DiscordWebhook}, {"smtpHost", &NotifyConfig::SMTPHost},
      {"smtpUser", &NotifyConfig::SMTPUser},             {"smtpPass", &NotifyConfig::SMTPPass},
      {"smtpFrom", &NotifyConfig::SMTPFrom},             {"smtpTo", &NotifyConfig::SMTPTo},
  };
  for (const auto& f : kFields) {
    auto v = stringMember(j, f.key);
    if (!v) return fail(v.error());
    c.*f.member = std::move(*v);
  }
  if (j.contains("smtpPort")) {
    auto port = getInt(j, "smtpPort");
    if (!port) return fail(port.error());
    // Checked before the cast, which would otherwise change a value that does not fit an int.
    if (*port < INT_MIN || *port > INT_MAX) return fail("field \"smtpPort\" is out of range");
    c.SMTPPort = static_cast<int>(*port);
  }
  return c;
}

Json toJson(const NotifyConfig& c) {
  return Json{{"discordWebhook", c.DiscordWebhook}, {"smtpHost", c.SMTPHost}, {"smtpPort", c.SMTPPort},
              {"smtpUser", c.SMTPUser},             {"smtpPass", c.SMTPPass}, {"smtpFrom", c.SMTPFrom},
              {"smtpTo", c.SMTPTo}};
}

NotifyConfig Notifications::notifyConfig() {
  NotifyConfig c;
  auto& db = *core_.db;
  c.DiscordWebhook = db.GetSettingDefault(kDiscordKey, "");
  c.SMTPHost = db.GetSettingDefault(kHostKey, "");
  auto port = parseInt(db.GetSettingDefault(kPortKey, ""));
  c.SMTPPort = (port && *port != 0 && *port >= INT_MIN && *port <= INT_MAX) ? static_cast<int>(*port)
                                                                            : kDefaultSMTPPort;
  c.SMTPUser = db.GetSettingDefault(kUserKey, "");
  c.SMTPPass = core_.getSecret(kPassKey);
  c.SMTPFrom = db.GetSettingDefault(kFromKey, "");
  c.SMTPTo = db.GetSettingDefault(kToKey, "");
  return c;
}

void Notifications::dispatch(std::string title, std::string text) {
  NotifyConfig c = notifyConfig();
  // This task copies the text because the email task below moves it away; in the other order
  // Discord could be sent a moved-from string.
  if (!c.DiscordWebhook.empty())
    sendTasks().spawn([hook = c.DiscordWebhook, text] { (void)notify::Discord(hook, text); });
  // A host without a recipient counts as not configured, and the email is skipped silently.
  if (!c.SMTPHost.empty() && !c.SMTPTo.empty())
    sendTasks().spawn([c = std::move(c), title = std::move(title), text = std::move(text)] {
      (void)notify::Email(c.SMTPHost, c.SMTPPort, c.SMTPUser, c.SMTPPass, c.SMTPFrom, c.SMTPTo, title, text);
    });
}

std::optional<Notification> Notifications::notificationFor(std::string_view event, const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (event == "server:status") {
    // Other statuses give no notification; a crash is reported through its own event.
    if (text(payload, "status") != "running") return std::nullopt;
    return Notification{"Mavol: server online", onlineText(*core_.db, payload)};
  }
  if (event == "server:crash") return Notification{"Mavol: server crashed", crashText(payload)};
  // This event and the next bring their finished text in "message"; nothing is built here.
  if (event == "server:crashloop") return Notification{"Mavol: server keeps crashing", text(payload, "message")};
  if (event == "mods:updates") return Notification{"Mavol: mod updates available", text(payload, "message")};
  return std::nullopt;
}

void Notifications::maybeNotify(std::string_view event, const Json& payload) {
  // The phones are told whether or not a channel is configured. A server coming online goes to the
  // channels only.
  if (event == "mods:updates" || event == "server:crash" || event == "server:crashloop")
    remote_->remotePush();
  if (auto n = notificationFor(event, payload)) dispatch(std::move(n->title), std::move(n->text));
}

NotifyConfig Notifications::GetNotifyConfig() {
  // Without a user the result is the zero config, so its port is 0 rather than 587.
  if (!core_.user()) return {};
  NotifyConfig c = notifyConfig();
  // An empty password stays empty, so the mask appears only when one is stored.
  if (!c.SMTPPass.empty()) c.SMTPPass = std::string(secretbox::kMask);
  return c;
}

Status Notifications::SetNotifyConfig(const NotifyConfig& in) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto& db = *core_.db;
  std::string pass = in.SMTPPass;
  if (pass == secretbox::kMask) {
    // The stored password belongs to the server and user it was saved for.
    NotifyConfig stored = notifyConfig();
    // Refused before the first write, so the settings stay as they were. Changing only the
    // recipient passes with the mask. The stored port is compared after its default is applied:
    // 587 matches a missing one, 0 does not.
    if (in.SMTPHost != stored.SMTPHost || in.SMTPPort != stored.SMTPPort || in.SMTPUser != stored.SMTPUser)
      return fail("enter the SMTP password again: the server or user name changed");
    pass = stored.SMTPPass;
  }
  (void)db.SetSetting(kDiscordKey, in.DiscordWebhook);
  (void)db.SetSetting(kHostKey, in.SMTPHost);
  (void)db.SetSetting(kPortKey, std::to_string(in.SMTPPort));
  (void)db.SetSetting(kUserKey, in.SMTPUser);
  if (auto st = core_.setSecret(kPassKey, pass); !st) return st;
  (void)db.SetSetting(kFromKey, in.SMTPFrom);
  return db.SetSetting(kToKey, in.SMTPTo);
}

Status Notifications::TestNotify() {
  if (auto g = core_.requireLogin(); !g) return g;
  NotifyConfig c = notifyConfig();
  // Both start as ok, so a channel that is not tried counts as no failure. The sends run in this
  // call, unlike those of dispatch, so that their outcome can be returned.
  Status discord = ok(), email = ok();
  if (!c.DiscordWebhook.empty())
    discord = notify::Discord(c.DiscordWebhook, "Mavol test notification \u2014 your channels are working.");
  else if (c.SMTPHost.empty())
    return fail("configure a Discord webhook or an SMTP server first");
  if (!c.SMTPHost.empty() && !c.SMTPTo.empty())
    email = notify::Email(c.SMTPHost, c.SMTPPort, c.SMTPUser, c.SMTPPass, c.SMTPFrom, c.SMTPTo,
                          "Mavol test notification", "This is a test notification from Mavol.");
  else if (c.DiscordWebhook.empty())
    return fail("no email recipient configured");  // nothing could be sent at all
  // Email was tried even if Discord failed; when both fail, only Discord's error is returned.
  if (!discord) return discord;
  return email;
}

void Notifications::registerOps(Registry& reg) {
  reg.add("GetNotifyConfig", [this] { return GetNotifyConfig(); });
  reg.add("SetNotifyConfig", [this](const NotifyConfig& c) { return SetNotifyConfig(c); });
  reg.add("TestNotify", [this] { return TestNotify(); });
}

}  // namespace mavol::app
