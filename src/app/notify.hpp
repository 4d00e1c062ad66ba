#pragma once
// Notifications: the channel settings, the rules that turn events into messages, and the sends.
// The senders themselves are the module notify (Discord, Email).

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

class App;
class Registry;

inline constexpr int kDefaultSMTPPort = 587;

struct NotifyConfig {
  std::string DiscordWebhook;
  std::string SMTPHost;
  int SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  std::string SMTPTo;

  // Missing members keep their zero value; a member of the wrong type is an error.
  static Result<NotifyConfig> fromJson(const Json& j);
};
Json toJson(const NotifyConfig& c);

// The seven settings, the password unsealed; the port 587 when missing, not a number or 0.
NotifyConfig notifyConfig(App& app);

// Sends title and text to every configured channel, each on a task of its own, and returns at
// once; failures are dropped.
void dispatch(App& app, std::string title, std::string text);

struct Notification {
  std::string title;
  std::string text;
};
// The notification rules: what an event tells the user, if anything.
std::optional<Notification> notificationFor(App& app, std::string_view event, const Json& payload);

// Applies the rules and dispatches; for every process event, "server:crashloop" and "mods:updates".
void maybeNotify(App& app, std::string_view event, const Json& payload);

// Bound operations.
NotifyConfig GetNotifyConfig(App& app);
Status SetNotifyConfig(App& app, const NotifyConfig& config);
Status TestNotify(App& app);

void registerNotify(App& app, Registry& reg);

}  // namespace mavol::app
