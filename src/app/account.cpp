// The web-panel account of this PC: its view, sign-in by link, sign-out and enrolment by token.
#include "app/remoteaccess.hpp"
#include "database/db.hpp"

namespace mavol::app {

// Answers the page's account operations, each after a login or admin check. They work through the
// running remote host; the view and the sign-out fall back to the stored device list when there is
// none. Signing in and enrolling need the relay, so they run inside withRemoteOn, which undoes the
// switch-on if they fail. The PC counts as linked while some device carries an account.
Json RemoteAccess::accountView() {
  std::vector<remote::Device> devices = loadRemoteDevices();
  Json pending = Json::array();
  bool connected = false;
  std::shared_ptr<remote::Host> host;
  {
    // Only the pointer is copied under the lock. The copy keeps the host alive for the calls
    // below, which run without holding the mutex.
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host) {
    devices = host->Devices();
    connected = host->status().connected;
    for (const auto& r : host->PendingLinks()) pending.push_back(remote::toJson(r));
  }
  Json v = {{"linked", false},        {"email", ""},
            {"since", 0},             {"lastSeen", 0},
            {"panelUrl", remoteAppURL()}, {"connected", connected},
            {"pending", pending}};
  // With several account devices, the last in the list fills the fields.
  for (const auto& d : devices) {
    if (d.Acct.empty()) continue;
    v["linked"] = true;
    v["email"] = d.Email;
    v["since"] = d.Created;
    v["lastSeen"] = d.LastSeen;
  }
  return v;
}

Result<Json> RemoteAccess::GetAccount() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return accountView();
}

// Success means that a link was started, not that the account is linked yet.
Result<Json> RemoteAccess::SignInAccount() {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  return withRemoteOn([&]() -> Result<Json> {
    auto host = remoteHost();
    if (!host) return fail(host.error());
    if (!waitRemoteConnected(40))
      return fail("couldn't reach Mavol's relay — check this PC's internet connection");
    auto link = (*host)->StartLink();
    if (!link) return fail(link.error());
    core_.openURL(link->url);
    return Json{{"url", link->url}, {"exp", link->exp}};
  });
}

// Unlike signing in, this does not turn remote access on: without a host it fails.
Result<Json> RemoteAccess::AnswerAccountLink(const std::string& reqId, bool allow) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  auto host = remoteHost();
  if (!host) return fail(host.error());
  if (auto st = (*host)->AnswerLink(reqId, allow); !st) return fail(st.error());
  return accountView();
}

Result<Json> RemoteAccess::SignOutAccount() {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  if (auto host = remoteHost()) {
    (*host)->UnlinkAccount();
  } else {
    auto list = loadRemoteDevices();
    // Devices paired without an account stay in the list.
    std::erase_if(list, [](const remote::Device& d) { return !d.Acct.empty(); });
    (void)core_.db->SetSetting("remote_devices", dumpJson(remote::devicesToJson(list)));
    (void)core_.db->Log("info", "Mavol account: signed out on this PC", 0);
  }
  return accountView();
}

Result<Json> RemoteAccess::EnrollAccount(const std::string& text) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  // Parsed before withRemoteOn, so a malformed token never touches the remote setting.
  auto token = remote::ParseEnrollToken(text);
  if (!token) return fail(token.error());
  return withRemoteOn([&]() -> Result<Json> {
    auto host = remoteHost();
    if (!host) return fail(host.error());
    if (!waitRemoteConnected(60))
      return fail("couldn't reach Mavol's relay — check this machine's internet connection");
    auto email = (*host)->Enroll(*token);
    if (!email) return fail(email.error());
    return Json{{"email", *email}};
  });
}

// The account is reached through the relay, so remote access is turned on first; when the work
// fails, remote access is left as it was, and the page hears that its state changed back.
Result<Json> RemoteAccess::withRemoteOn(const std::function<Result<Json>()>& work) {
  // Read before the setting is written, or it would be "1" every time.
  const bool wasOn = core_.db->GetSettingDefault("remote_enabled", "") == "1";
  if (auto st = core_.db->SetSetting("remote_enabled", "1"); !st) return fail(st.error());
  Result<Json> done = fail("");
  if (auto st = startRemote(); !st) done = fail(st.error());
  else done = work();
  // Example: the setting was empty, becomes "1", and the relay can't be reached; it is emptied
  // again and the remote stopped. Had it been "1" before, it stays on despite the failure.
  if (!done && !wasOn) {
    (void)core_.db->SetSetting("remote_enabled", "");
    stopRemote();
    core_.emit("remote:status", Json{{"connected", false}, {"error", ""}});
  }
  return done;
}

// The handlers capture this object, so it must outlive their use.
void RemoteAccess::registerAccountOps(Registry& reg) {
  reg.add("GetAccount", [this] { return GetAccount(); });
  reg.add("SignInAccount", [this] { return SignInAccount(); });
  reg.add("AnswerAccountLink", [this](const std::string& reqId, bool allow) {
    return AnswerAccountLink(reqId, allow);
  });
  reg.add("SignOutAccount", [this] { return SignOutAccount(); });
  reg.add("EnrollAccount", [this](const std::string& token) { return EnrollAccount(token); });
}

}  // namespace mavol::app
