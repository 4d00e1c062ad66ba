// Remote access: the PC's identity, the relay host's life, the pairing card's operations, the
// backend through which the host calls back (its ops are remotemanage.cpp's).
#include "app/remoteaccess.hpp"

#include <png.h>
#include <qrencode.h>
#include <unistd.h>

#include <cstdlib>

#include "app/remotemanage.hpp"
#include "common/base64.hpp"
#include "database/db.hpp"

namespace mavol::app {

namespace {

constexpr const char* kEnabledKey = "remote_enabled";
constexpr const char* kInstallKey = "remote_install_id";
// This and the host key go through getSecret and setSecret; the other three are plain settings.
constexpr const char* kSecretKey = "remote_host_secret";
constexpr const char* kHostKeyKey = "remote_host_key";
constexpr const char* kDevicesKey = "remote_devices";

// A variable that is set but empty counts as unset, so the built-in value applies.
std::string envOr(const char* name, std::string_view builtIn) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(builtIn);
}

// libpng's output callback: the io pointer is the string given to png_set_write_fn, which grows
// with each chunk.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
void pngFlush(png_structp) {}

// The text as a QR code at medium error correction, 320 × 320 pixels with a quiet zone.
Result<std::string> qrPNG(const std::string& text) {
  constexpr int kSize = 320;
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return fail("couldn't make the QR code");
  const int modules = qr->width + 8;  // four modules of quiet zone each side
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error in the calls below by jumping back here, so a failed setup and a
  // failed write share this cleanup.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    QRcode_free(qr);
    return fail("couldn't make the QR code");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(kSize);
  for (int y = 0; y < kSize; ++y) {
    // Scales a pixel row to a module row, then shifts it past the quiet zone. For a code 21
    // modules wide, modules is 29: y = 44 gives 3 - 4 = -1, still quiet zone, and y = 45 gives 4 -
    // 4 = 0, the first row of the code.
    int my = y * modules / kSize - 4;
    for (int x = 0; x < kSize; ++x) {
      int mx = x * modules / kSize - 4;
      // The range checks come first, so quiet-zone pixels never index the data. Only the lowest
      // bit of a qrencode module byte tells dark from light.
      bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width &&
                  (qr->data[my * qr->width + mx] & 1);
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  QRcode_free(qr);
  return out;
}

// What the relay host calls for commands, player counts, events and storage. It keeps references,
// so the core and the commands must outlive the host that holds it.
class RemoteBackend final : public remote::Backend {
 public:
  RemoteBackend(Core& core, RemoteCommands& commands) : core_(core), commands_(commands) {}

  Result<Json> Do(const std::string& op, const remote::Request& req) override {
    return commands_.Do(op, req);
  }

  // Dropped by emit while no window is open.
  void Event(const std::string& name, const Json& payload) override { core_.emit(name, payload); }
  std::string HostName() override { return hostName(); }
  void Log(const std::string& text, int64_t serverId) override {
    (void)core_.db->Log("info", text, serverId);
  }
  Result<remote::PlayerState> Players(int64_t id) override {
    auto s = core_.db->GetServer(id);
    if (!s) return fail("server not found");
    return commands_.playersOf(*s);
  }
  // Stores the whole list in place of the old one, in the form loadRemoteDevices reads back.
  void SaveDevices(const std::vector<remote::Device>& list) override {
    (void)core_.db->SetSetting(kDevicesKey, dumpJson(remote::devicesToJson(list)));
  }

 private:
  Core& core_;
  RemoteCommands& commands_;
};

}  // namespace

std::string hostName() {
  // Zeroed and passed one byte short, so the name is terminated even if gethostname cuts it off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "Mavol PC";
  return buf;
}

std::string relayURL() { return envOr("MAVOL_RELAY_URL", kRelayURL); }
std::string remoteAppURL() { return envOr("MAVOL_REMOTE_APP_URL", kRemoteAppURL); }

// A missing or unparsable setting counts as no paired devices, not as an error.
std::vector<remote::Device> RemoteAccess::loadRemoteDevices() {
  auto text = core_.db->GetSetting(kDevicesKey);
  if (!text) return {};
  auto j = parseJson(*text);
  return j ? remote::devicesFromJson(*j) : std::vector<remote::Device>{};
}

namespace {

struct Identity {
  std::string install, secret, key;
};

// Returns the stored identity only if all three parts are there; if one is missing, all are made
// anew, because they are used together.
Result<Identity> remoteIdentity(Core& core) {
  Identity id{core.db->GetSettingDefault(kInstallKey, ""), core.getSecret(kSecretKey),
              core.getSecret(kHostKeyKey)};
  if (!id.install.empty() && !id.secret.empty() && !id.key.empty()) return id;
  auto key = remote::NewHostKey();
  // All parts are generated before the first is stored, so a failure here leaves the store as it
  // was.
  if (!key) return fail(key.error());
  auto install = remote::RandomToken(16);
  auto secret = remote::RandomToken(32);
  if (!install) return fail(install.error());
  if (!secret) return fail(secret.error());
  id = {*install, *secret, remote::EncodeHostKey(*key)};
  if (auto st = core.setSecret(kSecretKey, id.secret); !st) return fail(st.error());
  if (auto st = core.setSecret(kHostKeyKey, id.key); !st) return fail(st.error());
  // Stored last: on a first setup the install id stays empty until both secrets are saved, so an
  // interrupted setup starts over next time.
  if (auto st = core.db->SetSetting(kInstallKey, id.install); !st) return fail(st.error());
  // A new identity ends every earlier pairing and account link.
  (void)core.db->SetSetting(kDevicesKey, "[]");
  return id;
}

}  // namespace

// Safe to call again: a host that already exists makes it succeed without change. The lock is held
// throughout, so two callers can't each create one.
Status RemoteAccess::startRemote() {
  // Phones' commands would bypass the page's refusal: a copy that does no work on its data folder
  // does not reach the relay at all, and stores nothing for it.
  if (auto refused = core_.claims.refusedAll(); !refused.empty()) return fail(refused);
  std::lock_guard lock(mu_);
  if (host_) return ok();
  auto id = remoteIdentity(core_);
  if (!id) return fail("couldn't set up remote access: " + id.error().message);
  auto key = remote::ParseHostKey(id->key);
  if (!key) return fail("couldn't read the remote access key");
  remote::HostOptions o;
  o.RelayURL = relayURL();
  o.AppURL = remoteAppURL();
  o.InstallID = id->install;
  o.Secret = id->secret;
  o.Key = *key;
  o.B = std::make_shared<RemoteBackend>(core_, remoteCommands_);
  o.clock = clock;
  o.sleeper = sleeper;
  o.caFile = caFile;
  o.timings = timings;
  // The host's threads belong to relayThreads_, which lets joinRelayThreads wait for them at
  // shutdown.
  o.spawn = [this](std::function<void()> fn) { relayThreads_.spawn(std::move(fn)); };
  auto host = remote::Host::create(std::move(o));
  // The paired devices are handed over before Start, so the host knows them before it begins its
  // work.
  host->SetDevices(loadRemoteDevices());
  host_ = host;
  host->Start();
  return ok();
}

// Takes the host out under the lock but stops it after releasing it, so callers that need mu_
// don't wait for Stop. From then on remoteHost reports remote access as off.
void RemoteAccess::stopRemote() {
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard lock(mu_);
    host = std::move(host_);
    host_.reset();
  }
  if (host) host->Stop();
}

// Only waits for the threads; stopRemote is what tells the host to stop, so it belongs before
// this.
void RemoteAccess::joinRelayThreads() {
  relayThreads_.close();
  relayThreads_.joinAll();
}

// A failed start is dropped here and the setting stays on, so remoteView then shows enabled
// without connected.
void RemoteAccess::maybeStartRemote() {
  if (core_.db->GetSettingDefault(kEnabledKey, "") == "1") (void)startRemote();
}

// Returns a shared pointer, so the host stays alive for the caller even if stopRemote runs
// meanwhile.
Result<std::shared_ptr<remote::Host>> RemoteAccess::remoteHost() {
  std::lock_guard lock(mu_);
  if (!host_) return fail("turn on remote access first");
  return host_;
}

void RemoteAccess::remotePush() {
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host) host->Push();
}

// Reads the status up to checks + 1 times: with 3 checks, before each of three sleeps and once
// after the last. With 0 it reads once and doesn't wait. The host is fetched once, so a later
// replacement isn't noticed.
bool RemoteAccess::waitRemoteConnected(int checks) {
  auto host = remoteHost();
  if (!host) return false;
  for (int i = 0; i < checks; ++i) {
    if ((*host)->status().connected) return true;
    sleeper->sleepFor(pollEvery);
  }
  return (*host)->status().connected;
}

Json RemoteAccess::remoteView() {
  // These values describe remote access without a host; a running host replaces the connection
  // state, the error and the device list below.
  Json v = {{"enabled", core_.db->GetSettingDefault(kEnabledKey, "") == "1"},
            {"connected", false},
            {"error", ""},
            {"devices", remote::devicesToJson(loadRemoteDevices())},
            {"appUrl", remoteAppURL()}};
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host) {
    auto st = host->status();
    v["connected"] = st.connected;
    v["error"] = st.error;
    v["devices"] = remote::devicesToJson(host->Devices());
  }
  return v;
}

Result<Json> RemoteAccess::GetRemoteAccess() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return remoteView();
}

Result<Json> RemoteAccess::SetRemoteAccess(bool on) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  // The choice is stored before the host is started or stopped, so if the start fails the setting
  // remains on and maybeStartRemote tries again.
  if (auto st = core_.db->SetSetting(kEnabledKey, on ? "1" : ""); !st) return fail(st.error());
  if (!on) {
    stopRemote();
    (void)core_.db->Log("info", "Remote access turned off", 0);
    return remoteView();
  }
  auto st = startRemote();
  if (!st) return fail(st.error());
  (void)core_.db->Log("info", "Remote access turned on", 0);
  return remoteView();
}

Result<Json> RemoteAccess::StartRemotePairing() {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  auto host = remoteHost();
  if (!host) return fail(host.error());
  auto info = (*host)->StartPairing();
  if (!info) return fail(info.error());
  // The QR code carries the same url that is returned as text, and goes out as a data URI so the
  // page needs no second request for the image.
  auto png = qrPNG(info->url);
  if (!png) return fail(png.error());
  return Json{{"code", info->code},
              {"exp", info->exp},
              {"url", info->url},
              {"qr", "data:image/png;base64," + base64::encode(*png)}};
}

// Returns nothing, so a caller who isn't an admin, or a missing host, simply leaves things as they
// are.
void RemoteAccess::CancelRemotePairing() {
  if (!core_.requireAdmin()) return;
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host) host->CancelPairing();
}

Result<Json> RemoteAccess::AnswerRemotePairing(const std::string& reqId, bool allow) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  auto host = remoteHost();
  if (!host) return fail(host.error());
  if (auto d = (*host)->AnswerPairing(reqId, allow); !d) return fail(d.error());
  return remoteView();
}

Result<Json> RemoteAccess::RevokeRemoteDevice(const std::string& id) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  // A running host holds the current list and must be the one to change it. Without one the stored
  // list is edited directly, and an id that isn't in it changes nothing.
  if (auto host = remoteHost()) {
    (*host)->Revoke(id);
  } else {
    auto list = loadRemoteDevices();
    std::erase_if(list, [&](const remote::Device& d) { return d.ID == id; });
    (void)core_.db->SetSetting(kDevicesKey, dumpJson(remote::devicesToJson(list)));
  }
  return remoteView();
}

Result<Json> RemoteAccess::RevokeAllRemoteDevices() {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  // The same split as for a single device; the stored "[]" reads back as an empty list.
  if (auto host = remoteHost()) (*host)->RevokeAll();
  else (void)core_.db->SetSetting(kDevicesKey, "[]");
  return remoteView();
}

void RemoteAccess::registerOps(Registry& reg) {
  registerAccountOps(reg);
  // Of the operations added here, this one alone is listed as a read in the registry; a copy that
  // does no work on its data folder refuses the others before they run.
  reg.add("GetRemoteAccess", [this] { return GetRemoteAccess(); });
  reg.add("SetRemoteAccess", [this](bool on) { return SetRemoteAccess(on); });
  reg.add("StartRemotePairing", [this] { return StartRemotePairing(); });
  reg.add("CancelRemotePairing", [this] { CancelRemotePairing(); });
  reg.add("AnswerRemotePairing", [this](const std::string& reqId, bool allow) {
    return AnswerRemotePairing(reqId, allow);
  });
  reg.add("RevokeRemoteDevice", [this](const std::string& id) { return RevokeRemoteDevice(id); });
  reg.add("RevokeAllRemoteDevices", [this] { return RevokeAllRemoteDevices(); });
}

}  // namespace mavol::app
