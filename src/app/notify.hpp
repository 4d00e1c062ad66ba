#pragma once
// Notifications: the channel settings, the rules that turn events into messages, and the sends.
// The senders themselves are the module notify (Discord, Email).

#include <optional>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "app/later.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {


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

struct Notification {
  std::string title;
  std::string text;
};


class RemoteAccess;

class Notifications {
 public:
  Notifications(Core& core, const Later<RemoteAccess>& remote)
      : core_(core), remote_(remote) {}
  void registerOps(Registry& reg);

  NotifyConfig GetNotifyConfig();
  Status SetNotifyConfig(const NotifyConfig& config);
  Status TestNotify();
  // The seven settings, the password unsealed; the port 587 when missing, not a number or 0.
  NotifyConfig notifyConfig();

  // Applies the rules and dispatches; for every process event, "server:crashloop" and
  // "mods:updates". The last two and crashes are news for the phones as well.
  void maybeNotify(std::string_view event, const Json& payload);
  // The notification rules: what an event tells the user, if anything.
  std::optional<Notification> notificationFor(std::string_view event, const Json& payload);
  // Sends title and text to every configured channel, each on a task of its own, and returns at
  // once; failures are dropped.
  void dispatch(std::string title, std::string text);

 private:

  Core& core_;
  const Later<RemoteAccess>& remote_;
};

}  // namespace mavol::app
