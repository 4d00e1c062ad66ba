#include "app/core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/text.hpp"
#include "common/paths.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

ArchiveUses::Hold::~Hold() {
  if (owner_) owner_->release(what_, id_, use_, serverId_);
}

std::string ArchiveUses::Hold::refusal() const {
  if (use_ == Use::Restore) return fmt::format("a restore from this {} is under way", what_);
  return fmt::format("this {} is being deleted", what_);
}

ArchiveUses::Hold ArchiveUses::take(std::string_view what, int64_t id, Use use, int64_t serverId) {
  std::lock_guard lock(mu_);
  auto& [restores, deletions] = uses_[{std::string(what), id}];
  if (use == Use::Restore ? deletions > 0 : restores > 0)
    return Hold(nullptr, std::string(what), id, use == Use::Restore ? Use::Delete : Use::Restore, 0);
  ++(use == Use::Restore ? restores : deletions);
  if (use == Use::Restore && serverId != 0) restoring_[serverId] = {std::string(what), id};
  return Hold(this, std::string(what), id, use, serverId);
}

std::optional<std::pair<std::string, int64_t>> ArchiveUses::restoring(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = restoring_.find(serverId);
  if (it == restoring_.end()) return std::nullopt;
  return it->second;
}

void ArchiveUses::release(const std::string& what, int64_t id, Use use, int64_t serverId) {
  std::lock_guard lock(mu_);
  if (use == Use::Restore && serverId != 0) restoring_.erase(serverId);
  auto it = uses_.find({what, id});
  if (it == uses_.end()) return;
  auto& [restores, deletions] = it->second;
  --(use == Use::Restore ? restores : deletions);
  if (restores == 0 && deletions == 0) uses_.erase(it);
}

Result<Core::ClaimedServer> Core::claimServer(int64_t id, ServerClaims::Kind kind) {
  auto server = db->GetServer(id);
  for (;;) {
    if (!server) return fail(server.error());
    ClaimedServer out{*server, claims.take(*server, kind)};
    if (!out.claim) return out;
    auto again = db->GetServer(id);
    if (!again) return fail(again.error());
    if (again->Directory == server->Directory) {
      out.server = std::move(*again);
      if (auto st = settleCutWork(out.server); !st) return fail(st.error());
      return out;
    }
    // The folder was set in between (an import's): the claim is taken again on that one.
    server = std::move(again);
  }
}

Status Core::settleCutWork(const database::Server& server) {
  if (trimAscii(server.Directory).empty()) return ok();
  auto folder = files::openFolder(server.Directory);
  if (!folder) return ok();  // nothing there to settle
  std::optional<Error> refusal;
  for (const auto& s : moves.settle(folder->get())) {
    logSettled(server, s);
    if (!s.outcome && !refusal) refusal = archive::notPutBack(s);
  }
  if (refusal) return fail(*refusal);
  return ok();
}

void Core::logSettled(const database::Server& server, const archive::Settled& s) {
  std::string_view what = "Restore";
  if (s.work == archive::Work::Rollback) what = "Rollback";
  if (s.work == archive::Work::Install) what = "Install";
  if (s.outcome)
    (void)db->Log("warn",
                  fmt::format("{} of \"{}\" was cut short; its files were put back as they were before it",
                              what, server.Name),
                  server.ID);
  else
    (void)db->Log("error",
                  fmt::format("{} of \"{}\" was cut short and its files could not be put back: {}", what,
                              server.Name, s.outcome.error().message),
                  server.ID);
}

Status Core::shareDataFolder(const std::string& dataDir) {
  auto duties = files::FileLock::open(paths::join(dataDir, "duties.lock"));
  if (!duties) return fail(duties.error());
  auto held = duties->tryExclusive();
  if (!held) return fail(held.error());
  if (auto shared = claims.share(dataDir); !shared) return shared;
  std::lock_guard lock(dutiesMu_);
  duties_ = std::move(*duties);
  dutiesHeld_ = *held;
  return ok();
}

bool Core::ownsDuties() {
  std::lock_guard lock(dutiesMu_);
  if (dutiesLeft_) return false;
  if (!duties_ || dutiesHeld_) return true;
  dutiesHeld_ = duties_.tryExclusive().value_or(false);
  return dutiesHeld_;
}

void Core::leaveDuties() {
  std::lock_guard lock(dutiesMu_);
  dutiesLeft_ = true;
  duties_ = files::FileLock();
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
