// Pairing a phone, linking the web-panel account and enrolment by token.
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "remote/host.hpp"

namespace mavol::remote {
namespace {
std::string str(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

// Asks the relay for a code and blocks until dispatch fills the slot or codeWait runs out. A
// second ask of the same kind replaces the slot, so a caller still waiting on the first one then
// times out.
Result<PairInfo> Host::startCode(bool link) {
  auto slot = std::make_shared<Slot<PairCode>>();
  {
    std::lock_guard lock(mu_);
    (link ? linkCh_ : codeCh_) = slot;
  }
  if (!send(Json{{"type", link ? "link_start" : "pair_start"}}, [slot] { slot->arm(); }))
    return fail("Mavol isn't connected to the relay yet");
  auto answer = slot->wait(o_.timings.codeWait);
  if (!answer) return fail("the relay didn't answer, try again");
  if (!answer->error.empty()) return fail(answer->error);
  // The values follow a #, the URL fragment, which browsers do not send to the web server. A
  // pairing address ends in #pair=ID.CODE.KEY.
  std::string url = fmt::format("{}/#{}={}.{}.{}", o_.AppURL, link ? "link" : "pair", o_.InstallID,
                                answer->code, hostPub());
  return PairInfo{answer->code, answer->exp, url};
}

Result<PairInfo> Host::StartPairing() { return startCode(false); }
Result<PairInfo> Host::StartLink() { return startCode(true); }
void Host::CancelPairing() { (void)send(Json{{"type", "pair_cancel"}}); }

// Called on the reader's thread, so it only records the request and raises the event; the decision
// comes later through AnswerPairing.
void Host::onPairRequest(const Json& m) {
  PairRequest r{str(m, "reqId"), str(m, "name"), str(m, "pub"), "", 0};
  // Without an id the request could not be answered, and without a key no shared key could be
  // derived.
  if (r.reqId.empty() || r.pub.empty()) return;
  // Whole characters only: a cut inside one would put invalid text in the store.
  r.name = std::string(utf8::cutBytes(utf8::sanitize(r.name), 40));
  if (r.name.empty()) r.name = "Phone";
  // Computed from this host's key and the key that arrived, not read from the message, so a
  // different key leads to its own code.
  r.match = MatchCode(hostPub(), r.pub);
  int64_t now = nowUnix();
  r.exp = now + 120;
  {
    std::lock_guard lock(mu_);
    // Old requests are swept out when a new one arrives; a repeated reqId replaces the earlier
    // entry.
    std::erase_if(pairs_, [&](const auto& e) { return e.second.exp < now; });
    pairs_[r.reqId] = r;
  }
  o_.B->Event("remote:pair", toJson(r));
}

// Gives the new device when allowed, an empty optional when denied and an error otherwise. The
// request leaves the map before anything else, so it can be answered only once, even if a later
// step fails.
Result<std::optional<Device>> Host::AnswerPairing(const std::string& reqId, bool allow) {
  std::optional<PairRequest> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = pairs_.find(reqId); it != pairs_.end()) {
      r = it->second;
      pairs_.erase(it);
    }
  }
  int64_t now = nowUnix();
  // The last second still counts: a request taken at 1000 can be answered at 1120 but not at 1121.
  if (!r || r->exp < now) return fail("that pairing request expired");
  if (!allow) {
    (void)send(Json{{"type", "pair_deny"}, {"reqId", reqId}});
    return std::optional<Device>{};
  }
  auto key = DeriveKey(o_.Key, r->pub, o_.InstallID);
  if (!key) return fail(key.error());
  auto token = RandomToken(32);
  if (!token) return fail(token.error());
  auto id = RandomToken(9);
  if (!id) return fail(id.error());
  // Only the token's hash is kept; the token itself travels to the phone inside the sealed box.
  Device d{*id, r->name, r->pub, HashToken(*token), now, 0, "", ""};
  Json boxed = {{"d", "h"},
                {"token", *token},
                {"device", d.ID},
                {"install", o_.InstallID},
                {"host", o_.B->HostName()}};
  auto box = Seal(*key, dumpJson(boxed));
  // Everything that can fail locally is done by now, so a failure up to here leaves the registry
  // untouched.
  if (!box) return fail(box.error());
  {
    std::lock_guard lock(mu_);
    devices_[d.ID] = d;
    keys_[d.ID] = *key;
  }
  // Sent ahead of pair_ok, so the relay has the device in its list before the phone is told that
  // it is paired.
  pushDevices();
  auto sent = send(Json{{"type", "pair_ok"}, {"reqId", reqId}, {"hostPub", hostPub()}, {"box", *box}});
  if (!sent) return fail(sent.error());
  log("Remote access: paired \"" + d.Name + "\"");
  return std::optional<Device>{d};
}

std::vector<PairRequest> Host::PendingPairs() {
  std::lock_guard lock(mu_);
  std::vector<PairRequest> out;
  // Ordered by reqId, the map's key, and not by arrival.
  for (const auto& [id, r] : pairs_) out.push_back(r);
  return out;
}

void Host::onLinkRequest(const Json& m) {
  LinkRequest r{str(m, "reqId"), str(m, "account"), str(m, "email"), str(m, "akPub"), "", 0};
  // Enroll applies the same length check to the account id in its reply.
  if (r.reqId.empty() || r.akPub.empty() || r.account.size() != 22) return;
  r.match = MatchCode(hostPub(), r.akPub);
  int64_t now = nowUnix();
  r.exp = now + 300;
  {
    std::lock_guard lock(mu_);
    std::erase_if(links_, [&](const auto& e) { return e.second.exp < now; });
    links_[r.reqId] = r;
  }
  o_.B->Event("remote:link", toJson(r));
}

// Keeps to one account by removing entries of any other before storing this one. Linking the same
// account again overwrites its entry, as the device id comes from the account. Call it without
// mu_.
void Host::addAccount(const std::string& account, const std::string& email,
                      const std::string& akPub, const std::string& key) {
  // Devices() returns a copy, so removeAccount can erase from the registry during this loop.
  for (const auto& d : Devices())
    if (!d.Acct.empty() && d.Acct != account) removeAccount(d.Acct, "replaced by " + email);
  Device d{AccountDeviceID(account), "Mavol account (" + email + ")", akPub, "", nowUnix(), 0,
           account, email};
  {
    std::lock_guard lock(mu_);
    devices_[d.ID] = d;
    keys_[d.ID] = key;
  }
  pushDevices();
}

Status Host::AnswerLink(const std::string& reqId, bool allow) {
  std::optional<LinkRequest> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(reqId); it != links_.end()) {
      r = it->second;
      links_.erase(it);
    }
  }
  if (!r || r->exp < nowUnix()) return fail("that sign-in request expired");
  if (!allow) {
    (void)send(Json{{"type", "link_deny"}, {"reqId", reqId}});
    // A refusal is a completed answer, not an error.
    return ok();
  }
  auto key = DeriveKey(o_.Key, r->akPub, o_.InstallID);
  if (!key) return fail(key.error());
  addAccount(r->account, r->email, r->akPub, *key);
  std::string host = o_.B->HostName();
  auto box = Seal(*key, dumpJson(Json{{"d", "h"}, {"install", o_.InstallID}, {"host", host}}));
  if (!box) return fail(box.error());
  // addAccount has already pushed the new list, so link_ok follows it to the relay.
  auto sent = send(Json{{"type", "link_ok"}, {"reqId", reqId}, {"name", host}, {"box", *box}});
  if (!sent) return fail(sent.error());
  log("Mavol account: this PC is now linked to " + r->email);
  return ok();
}

std::vector<LinkRequest> Host::PendingLinks() {
  std::lock_guard lock(mu_);
  std::vector<LinkRequest> out;
  for (const auto& [id, r] : links_) out.push_back(r);
  return out;
}

std::optional<Device> Host::AccountDevice() {
  // The list is newest first, so the latest entry wins if a loaded list holds several accounts.
  for (const auto& d : Devices())
    if (!d.Acct.empty()) return d;
  return std::nullopt;
}

bool Host::UnlinkAccount() {
  auto d = AccountDevice();
  if (!d) return false;
  removeAccount(d->Acct, "signed out on this PC");
  return true;
}

// Needs mu_ free. A second call for the same account finds nothing and returns before sending, so
// an acct_removed message about a removal made here goes no further.
void Host::removeAccount(const std::string& account, const std::string& reason) {
  if (account.empty()) return;
  std::string email;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(AccountDeviceID(account));
    if (it == devices_.end() || it->second.Acct != account) return;
    email = it->second.Email;
    // Must come before the next erase, which would leave it->first dangling.
    keys_.erase(it->first);
    devices_.erase(it);
  }
  pushDevices();
  (void)send(Json{{"type", "acct_unlink"}, {"account", account}});
  log("Mavol account: unlinked " + email + " (" + reason + ")");
}

// Blocks until dispatch delivers the relay's reply or enrollWait passes, so it must not run on the
// reader's thread.
Result<std::string> Host::Enroll(const EnrollToken& token) {
  auto slot = std::make_shared<Slot<EnrollReply>>();
  {
    std::lock_guard lock(mu_);
    enrollCh_ = slot;
  }
  // Takes the slot away on every return path, so a reply that comes after a timeout is dropped.
  struct Clear {
    Host& h;
    ~Clear() {
      std::lock_guard lock(h.mu_);
      h.enrollCh_.reset();
    }
  } clear{*this};
  // Proves knowledge of the token's secret and ties it to this install and both public keys; the
  // message carries the MAC, not the secret.
  std::string mac = EnrollMAC(token.Secret, token.ID, o_.InstallID, hostPub(), token.AkPub);
  if (!send(Json{{"type", "enroll"},
                 {"id", token.ID},
                 {"mac", mac},
                 {"akPub", token.AkPub},
                 {"name", o_.B->HostName()}},
            [slot] { slot->arm(); }))
    return fail("not connected to the Mavol relay yet");
  auto reply = slot->wait(o_.timings.enrollWait);
  if (!reply) return fail("the relay didn't answer, try again");
  if (!reply->ok) return fail(reply->error.empty() ? "enrolment refused" : reply->error);
  if (reply->account.size() != 22) return fail("bad reply from the relay");
  // The account key comes from the token and not from the reply, so the reply has no say in which
  // key is used.
  auto key = DeriveKey(o_.Key, token.AkPub, o_.InstallID);
  if (!key) return fail(key.error());
  addAccount(reply->account, reply->email, token.AkPub, *key);
  log("Mavol account: this machine was enrolled to " + reply->email +
      " from the web panel's install command");
  return reply->email;
}

}  // namespace mavol::remote
