/*
 * Ties together the services that features share: claims are forwarded to the cut work, window
 * calls go through a shell pointer that may be null, tasks share one stop token, and credentials
 * are sealed before they are stored. The shell and the signed-in user each have their own
 * reader-writer lock, so reading one never waits on the other. At shutdown stopTasks comes before
 * joinTasks, since only closing the group keeps new tasks out of the final wait.
 */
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

Result<Core::ClaimedServer> Core::claimServer(int64_t id, ServerClaims::Kind kind) { return cutWork.claim(id, kind); }

Core::ClaimedServer Core::claimFolderUnchecked(const database::Server& server, ServerClaims::Kind kind) {
  return cutWork.claimFolder(server, kind);
}

// Both steps are tried before either is judged. An Unsupported error, or any failure with no other
// copy present, leaves this copy working with its own claims and duties.
Status Core::shareDataFolder(const std::string& dataDir, DataFolderLocks::Copies copies) {
  const Status duties = dataFolder.openDuties(dataDir);
  const Status shared = claims.share(dataDir);
  auto failedBesideOthers = [&](const Status& st) {
    return !st && !st.error().is(ErrorKind::Unsupported) && copies == DataFolderLocks::Copies::Others;
  };
  // Acting alone beside a copy it cannot see would run the duties twice, or mix the folders both
  // work on.
  if (failedBesideOthers(duties)) dataFolder.leaveDuties();
  if (failedBesideOthers(shared)) {
    claims.refuseAll("cannot share work with the other Mavol window on this data folder (" + shared.error().message +
                     "): close one of the windows, then try again");
    dataFolder.leaveDuties();
  }
  // Settles taken from here on are seen by the other copies.
  cutWork.claimsShared();
  // The claims' error wins when both steps failed. An Unsupported error is returned too, although
  // work goes on, so a failed status does not by itself mean that claims are refused.
  return !shared ? shared : duties;
}

// The exclusive lock waits for calls still inside the old shell, so once this returns no method
// here is using it any more.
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

// Closing comes before the stop request, so no task can join the group between the request and the
// wait.
bool Core::stopTasks(std::chrono::milliseconds grace) {
  tasks_.close();
  tasksStop_.request_stop();
  return tasks_.joinFor(grace);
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
  // One copy serves both tests, so a setUser in between cannot pair one user's presence with
  // another's role.
  auto u = user();
  if (!u || u->Role != "admin") return fail("administrator access required");
  return ok();
}

std::string Core::getSecret(std::string_view key) {
  auto stored = db->GetSetting(key);
  if (!stored || stored->empty()) return "";
  if (!box) return *stored;
  auto opened = box->Open(*stored);
  // The failure goes to the activity log because the caller gets the same "" as for a setting that
  // was never saved.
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
  // Clearing skips the box, so a credential can be removed even when the key file could not be
  // loaded.
  if (value.empty()) return db->SetSetting(key, "");
  auto sealed = sealSecret(key, value);
  // Returning before the write keeps the previously stored value when sealing fails.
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
