// Offsite copies: the settings (the credential sealed, shown only as a mask), the connection test
// and the background upload of every new backup, one at a time.

#include "app/backup.hpp"
#include "app/offsite.hpp"

#include "app/notify.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

namespace {

constexpr std::string_view kConfigKey = "offsite_config";
constexpr std::string_view kSecretKey = "offsite_secret";
constexpr std::string_view kStatusKey = "offsite_status";
// The destination the stored credential was saved for (a Config holding only kind, endpoint, bucket,
// access key, host, port, user and pinned key, and for S3 without an endpoint the signing region).
// It outlives copies being switched off, when offsite_config no longer names a kind; a record of
// no kind says the credential's destination is not known.
constexpr std::string_view kOwnerKey = "offsite_secret_for";
// Marks a record that holds the pin: earlier versions kept none.
constexpr const char* kPinKept = "pinKept";
using secretbox::kMask;
constexpr auto kUploadLimit = std::chrono::hours(6);
constexpr auto kTestLimit = std::chrono::seconds(60);

offsite::Config decodeConfig(std::string_view text) {
  return offsite::configFromJson(parseJson(text).value_or(Json::object()));
}

offsite::Config storedConfig(database::DB& db) { return decodeConfig(db.GetSettingDefault(kConfigKey, "{}")); }

Status storeConfig(database::DB& db, offsite::Config c) {
  c.secretKey.clear();
  c.password.clear();
  return db.SetSetting(kConfigKey, offsite::toJson(c).dump());
}

offsite::Config destinationOf(const offsite::Config& c) {
  offsite::Config d{.kind = c.kind, .endpoint = c.endpoint, .bucket = c.bucket, .accessKey = c.accessKey,
                    .host = c.host, .port = c.port, .user = c.user, .hostKey = c.hostKey};
  // Without an endpoint the store's address is built from the region. Recorded as it is used, never
  // blank: a blank one marks a record written before the region was kept.
  if (c.kind == "s3" && c.endpoint.empty()) d.region = c.signingRegion();
  return d;
}

std::string recordText(const offsite::Config& destination) {
  auto j = offsite::toJson(destination);
  j[kPinKept] = true;
  return j.dump();
}

struct CredentialRecord {
  offsite::Config destination;
  bool pinKept = false;
  bool missing = false;  // the settings were saved before any record was kept
};

// Where the stored credential belongs. Settings saved before this was recorded have none: a
// configuration with a kind was always saved together with its credential, so it names the
// destination, but not the region or the key it was checked against then; with copies off the
// credential's kind is unknown.
CredentialRecord credentialRecord(database::DB& db) {
  if (auto text = db.GetSetting(kOwnerKey)) {
    auto j = parseJson(*text).value_or(Json::object());
    bool pinKept = j.is_object() && j.contains(kPinKept) && j[kPinKept] == true;
    return {offsite::configFromJson(j), pinKept};
  }
  auto d = destinationOf(storedConfig(db));
  d.region.clear();
  return {d, false, true};
}

// The credential field of a kind: the secret key for S3, the password otherwise.
std::string& credential(offsite::Config& c) { return c.kind == "s3" ? c.secretKey : c.password; }

// Why the credential of `record` may not serve `in`, or "" when it may: the same kind of store at
// the same address, reached as the same user, and for SFTP behind the same pinned key.
std::string maskRefusal(const CredentialRecord& record, const offsite::Config& in) {
  const offsite::Config& owner = record.destination;
  const bool s3 = in.kind == "s3";
  const std::string again = s3 ? "enter the secret access key again: " : "enter the SFTP password again: ";
  const std::string earlier = again + "it was saved by an earlier version";
  const std::string moved = again + (s3 ? "the storage or access key changed" : "the server or user name changed");
  if (owner.kind.empty()) return record.missing ? earlier : moved;
  if (owner.kind != in.kind) return moved;
  if (s3) {
    if (owner.endpoint != in.endpoint || owner.bucket != in.bucket || owner.accessKey != in.accessKey) return moved;
    if (in.endpoint.empty() && owner.region.empty()) return earlier;
    return owner.region == destinationOf(in).region ? "" : moved;
  }
  if (owner.host != in.host || owner.port != in.port || owner.user != in.user) return moved;
  if (!record.pinKept) return earlier;
  return owner.hostKey == in.hostKey ? "" : again + "the server key changed";
}

}  // namespace

Json toJson(const OffsiteStatus& s) {
  return {{"at", s.at}, {"ok", s.ok}, {"message", s.message}, {"serverId", s.serverId}};
}

offsite::Config Offsite::offsiteConfig() {
  auto c = storedConfig(*core_.db);
  credential(c) = core_.getSecret(kSecretKey);
  return c;
}

Result<offsite::Config> Offsite::resolveOffsite(const offsite::Config& in) {
  offsite::Config c = in;
  const offsite::Config stored = storedConfig(*core_.db);
  if (c.host != stored.host || c.port != stored.port) c.hostKey.clear();
  else if (c.hostKey.empty()) c.hostKey = stored.hostKey;
  if (!c.kind.empty()) {
    // Only the kind's own field carries the credential; a mask left in the other one means nothing.
    std::string& other = c.kind == "s3" ? c.password : c.secretKey;
    if (other == kMask) other.clear();
    std::string& cred = credential(c);
    if (cred == kMask) {
      if (auto why = maskRefusal(credentialRecord(*core_.db), c); !why.empty()) return fail(why);
      cred = core_.getSecret(kSecretKey);
    }
  }
  return c;
}

Status Offsite::saveOffsite(const offsite::Config& c) {
  // Switching copies off keeps the stored credential, and where it belongs, for switching them on
  // again.
  if (!c.kind.empty()) {
    // The owner is forgotten before the credential changes, so a save that fails part way leaves
    // a credential that no mask can reach rather than one that reaches the old destination.
    if (auto st = core_.db->SetSetting(kOwnerKey, recordText({})); !st) return st;
    offsite::Config copy = c;
    if (auto st = core_.setSecret(kSecretKey, credential(copy)); !st) return st;
    if (auto st = core_.db->SetSetting(kOwnerKey, recordText(destinationOf(c))); !st) return st;
  }
  return storeConfig(*core_.db, c);
}

void Offsite::setOffsiteStatus(bool ok, const std::string& message, int64_t serverId) {
  (void)core_.db->SetSetting(kStatusKey,
                             toJson(OffsiteStatus{unixSeconds(core_.clock->now()), ok, message, serverId}).dump());
}

Result<offsite::Config> Offsite::GetOffsiteConfig() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto c = offsiteConfig();
  if (!c.secretKey.empty()) c.secretKey = kMask;
  if (!c.password.empty()) c.password = kMask;
  return c;
}

Status Offsite::SetOffsiteConfig(const offsite::Config& in) {
  if (auto g = core_.requireLogin(); !g) return g;
  std::lock_guard lock(offsiteLocks.config);
  auto c = resolveOffsite(in);
  if (!c) return fail(c.error());
  if (!c->kind.empty())
    if (auto st = offsite::validate(*c); !st) return st;
  return saveOffsite(*c);
}

Result<std::string> Offsite::TestOffsite(const offsite::Config& in) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto c = resolveOffsite(in);
  if (!c) return fail(c.error());
  const auto deadline = MonoClock::now() + kTestLimit;
  auto target = offsite::open(deadline, *c);
  if (!target) return fail(target.error());
  auto st = offsite::test(deadline, **target, *c);
  std::string fingerprint = (*target)->fingerprint();
  (void)(*target)->close();
  if (!st) return fail(st.error());
  return c->kind == "sftp" ? fingerprint : "";
}

OffsiteStatus Offsite::GetOffsiteStatus() {
  if (!core_.requireLogin()) return {};
  auto j = parseJson(core_.db->GetSettingDefault(kStatusKey, "{}")).value_or(Json::object());
  OffsiteStatus s;
  if (!j.is_object()) return s;
  if (auto it = j.find("at"); it != j.end() && it->is_number_integer()) s.at = it->get<int64_t>();
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) s.ok = it->get<bool>();
  if (auto it = j.find("message"); it != j.end() && it->is_string()) s.message = it->get<std::string>();
  if (auto it = j.find("serverId"); it != j.end() && it->is_number_integer()) s.serverId = it->get<int64_t>();
  return s;
}

void Offsite::uploadOffsite(const database::Backup& backup) {
  // The settings are read once the lock is held: a copy queued behind a long one goes where the
  // settings point at its turn, not where they pointed when its backup was made.
  std::lock_guard lock(offsiteLocks.upload);
  const offsite::Config c = offsiteConfig();
  if (c.kind.empty()) return;
  const auto deadline = MonoClock::now() + kUploadLimit;

  auto target = offsite::open(deadline, c);
  Result<std::string> key = fail(Error());
  if (!target) key = fail(target.error());
  else if (auto path = archivePath(core_.cfg, backup); !path) key = fail(path.error());
  else
    key = offsite::upload(deadline, **target, *path, std::to_string(backup.ServerID) + "-", c,
                          [this] { return core_.clock->now(); });
  if (key) {
    if (c.kind == "sftp" && c.hostKey.empty()) {
      // Check-and-set: an edit made while the upload ran stays as it is.
      std::lock_guard configLock(offsiteLocks.config);
      auto now = storedConfig(*core_.db);
      if (now.kind == "sftp" && now.host == c.host && now.port == c.port && now.hostKey.empty()) {
        now.hostKey = (*target)->fingerprint();
        (void)storeConfig(*core_.db, now);
        // The password went to the server with this key: from now on it goes to that key only.
        auto record = credentialRecord(*core_.db);
        offsite::Config& owner = record.destination;
        if (record.pinKept && owner.kind == "sftp" && owner.host == c.host && owner.port == c.port &&
            owner.user == c.user && owner.hostKey.empty()) {
          owner.hostKey = now.hostKey;
          (void)core_.db->SetSetting(kOwnerKey, recordText(owner));
        }
      }
    }
    const std::string message = "Offsite copy uploaded: " + *key;
    setOffsiteStatus(true, message, backup.ServerID);
    (void)core_.db->Log("info", message, backup.ServerID);
  } else {
    const std::string message = "Offsite backup failed: " + key.error().message;
    setOffsiteStatus(false, message, backup.ServerID);
    (void)core_.db->Log("error", message, backup.ServerID);
    notifications_.dispatch("Mavol offsite backup failed", message);
  }
  if (target) (void)(*target)->close();
}

void Offsite::registerOps(Registry& reg) {
  reg.add("GetOffsiteConfig", [this] { return GetOffsiteConfig(); });
  reg.add("SetOffsiteConfig", [this](const offsite::Config& c) { return SetOffsiteConfig(c); });
  reg.add("TestOffsite", [this](const offsite::Config& c) { return TestOffsite(c); });
  reg.add("GetOffsiteStatus", [this] { return GetOffsiteStatus(); });
}

}  // namespace mavol::app
