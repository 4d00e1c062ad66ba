#include "app/core.hpp"

#include <mutex>

#include "secretbox/secretbox.hpp"

namespace mavol::app {

namespace {

bool isReader(ServerClaims::Kind k) {
  return k == ServerClaims::Kind::Backup || k == ServerClaims::Kind::Snapshot;
}

}  // namespace

ServerClaims::Claim::~Claim() {
  if (owner_) owner_->release(id_, held_);
}

std::pair<bool, ServerClaims::Kind> ServerClaims::grab(int64_t serverId, Kind kind) {
  std::lock_guard lock(mu_);
  Holders& h = held_[serverId];
  // A start meets readers freely; any other writer meets nobody.
  if (h.writer && (!isReader(kind) || *h.writer != Kind::Start)) return {false, *h.writer};
  if (!isReader(kind) && kind != Kind::Start) {
    if (h.backups > 0) return {false, Kind::Backup};
    if (h.snapshots > 0) return {false, Kind::Snapshot};
  }
  if (kind == Kind::Backup) ++h.backups;
  else if (kind == Kind::Snapshot) ++h.snapshots;
  else h.writer = kind;
  if (isReader(kind)) ++readers_;
  return {true, kind};
}

void ServerClaims::release(int64_t serverId, Kind kind) {
  std::lock_guard lock(mu_);
  auto it = held_.find(serverId);
  if (it == held_.end()) return;
  Holders& h = it->second;
  if (kind == Kind::Backup) --h.backups;
  else if (kind == Kind::Snapshot) --h.snapshots;
  else h.writer.reset();
  if (!h.writer && h.backups == 0 && h.snapshots == 0) held_.erase(it);
  if (isReader(kind) && --readers_ == 0) readersGone_.notify_all();
}

ServerClaims::Claim ServerClaims::take(int64_t serverId, Kind kind) {
  auto [granted, held] = grab(serverId, kind);
  return Claim(granted ? this : nullptr, serverId, held);
}

std::shared_ptr<ServerClaims::Claim> ServerClaims::takeShared(int64_t serverId, Kind kind) {
  auto [granted, held] = grab(serverId, kind);
  return std::shared_ptr<Claim>(new Claim(granted ? this : nullptr, serverId, held));
}

bool ServerClaims::waitForReaders(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return readersGone_.wait_for(lock, limit, [&] { return readers_ == 0; });
}

std::string ServerClaims::Claim::refusal(std::string_view duringStart) const {
  switch (held_) {
    case Kind::Delete: return "server is being deleted";
    case Kind::Install: return "an install is already running";
    case Kind::Restore: return "a restore of this server is under way";
    case Kind::Backup: return "a backup of this server is being made";
    case Kind::Snapshot: return "a snapshot of this server is being taken";
    case Kind::Start: break;
  }
  return std::string(duringStart);
}

void Core::attachShell(Shell* shell) {
  std::unique_lock lock(shellMu_);
  shell_ = shell;
}

void Core::emit(std::string_view name, Json payload) {
  std::shared_lock lock(shellMu_);
  if (shell_) shell_->emit(name, std::move(payload));
}

// The shell gives up waiting for the dialog once its main loop has ended, so this never holds
// shutdown up.
Result<std::string> Core::chooseFolder(std::string_view title) {
  std::shared_lock lock(shellMu_);
  if (!shell_) return fail("the window is not open");
  return shell_->chooseFolder(title);
}

void Core::openURL(std::string_view url) {
  std::shared_lock lock(shellMu_);
  if (shell_) shell_->openURL(url);
}

void Core::quit() {
  std::shared_lock lock(shellMu_);
  if (shell_) shell_->quit();
}

void Core::fatalError(const std::string& message) {
  std::shared_lock lock(shellMu_);
  if (shell_) shell_->fatalError(message);
}

void Core::spawnTask(std::function<void(std::stop_token)> fn) {
  tasks_.spawn([fn = std::move(fn), stop = tasksStop_.get_token()] { fn(stop); });
}

void Core::stopTasks(std::chrono::milliseconds grace) {
  tasks_.close();
  tasksStop_.request_stop();
  (void)tasks_.joinFor(grace);
}

void Core::joinTasks() { tasks_.joinAll(); }

std::optional<database::User> Core::user() const {
  std::shared_lock lock(userMu_);
  return user_;
}

void Core::setUser(std::optional<database::User> u) {
  std::unique_lock lock(userMu_);
  user_ = std::move(u);
}

Status Core::requireLogin() const {
  if (!user()) return fail("sign in to continue");
  return ok();
}

Status Core::requireAdmin() const {
  auto u = user();
  if (!u || u->Role != "admin") return fail("administrator access required");
  return ok();
}

std::string Core::getSecret(std::string_view key) {
  auto stored = db->GetSetting(key);
  if (!stored || stored->empty()) return "";
  if (!box) return *stored;
  auto opened = box->Open(*stored);
  if (!opened) {
    (void)db->Log("error",
                  "Could not decrypt saved credential " + std::string(key) +
                      " \u2014 re-enter it in settings",
                  0);
    return "";
  }
  return *opened;
}

Status Core::setSecret(std::string_view key, std::string_view value) {
  if (value.empty()) return db->SetSetting(key, "");
  auto sealed = sealSecret(key, value);
  if (!sealed) return fail(sealed.error());
  return db->SetSetting(key, *sealed);
}

Result<std::string> Core::sealSecret(std::string_view what, std::string_view value) {
  if (!box)
    return fail("credential encryption is unavailable on this machine; not saving " +
                std::string(what));
  return box->Seal(value);
}

Result<std::pair<database::Server, database::Game>> Core::serverGame(int64_t id) {
  auto server = db->GetServer(id);
  if (!server) return fail(server.error());
  auto game = db->GetGame(server->GameID);
  if (!game) return fail(game.error());
  return std::pair{std::move(*server), std::move(*game)};
}

}  // namespace mavol::app
