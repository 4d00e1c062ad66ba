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

// Cut work recorded for the folder, for one inside it or for one holding it, is put back first,
// under a claim that meets no other work in any copy: what comes meanwhile is refused. Then the
// claim of `kind` is taken; should cut work have been recorded in between (a copy killed before
// its claim was seen), it is settled again.
Result<Core::ClaimedServer> Core::claimServer(int64_t id, ServerClaims::Kind kind) {
  auto server = db->GetServer(id);
  for (int round = 0;; ++round) {
    if (!server) return fail(server.error());
    if (auto settled = settleCutWork(*server, kind); !settled) return fail(settled.error());
    else if (*settled) return ClaimedServer{*server, std::move(**settled)};
    ClaimedServer out{*server, claims.take(*server, kind)};
    if (!out.claim) return out;
    auto again = db->GetServer(id);
    if (!again) return fail(again.error());
    if (again->Directory != server->Directory) {
      // The folder was set in between (an import's): the claim is taken again on that one.
      server = std::move(again);
      continue;
    }
    out.server = std::move(*again);
    // A deletion drops the records of its folder.
    if (kind == ServerClaims::Kind::Delete || trimAscii(out.server.Directory).empty()) return out;
    auto pending = moves.records.pendingFor(out.server.Directory);
    if (!pending) return out;
    if (round >= 2)
      return fail(fmt::format("an earlier {} of this server was cut short and is being put back",
                              archive::workName(pending->work)));
  }
}

Result<std::optional<ServerClaims::Claim>> Core::settleCutWork(const database::Server& server, ServerClaims::Kind kind) {
  if (trimAscii(server.Directory).empty()) return std::nullopt;
  const auto pending = moves.records.pendingFor(server.Directory);
  if (!pending) return std::nullopt;
  // Held on the outermost folder the cut work wrote, as the work of the server whose folder it is,
  // so that work on any server inside it meets this settle too, in every copy.
  std::optional<database::Server> holder;
  if (pending->scope != server.Directory) {
    holder = server;
    holder->Directory = pending->scope;
    if (auto list = db->ListServers())
      for (const auto& s : *list)
        if (paths::clean(s.Directory) == paths::clean(pending->scope)) holder = s;
  }
  auto settling =
      claims.take(server, ServerClaims::Kind::Settle, archive::workName(pending->work), holder ? &*holder : nullptr);
  if (!settling) return std::optional(std::move(settling));
  std::optional<Error> refusal;
  for (const auto& s : moves.records.settleFor(pending->scope)) {
    // A deletion drops the records of a folder that is not there; one inside or holding it waits.
    if (s.unreached && kind == ServerClaims::Kind::Delete && s.folder == server.Directory) continue;
    if (!s.unreached) logSettled(holder ? *holder : server, s);
    if (!s.outcome && !refusal) refusal = archive::notPutBack(s);
  }
  if (refusal) return fail(*refusal);
  return std::nullopt;
}

void Core::logSettled(const database::Server& server, const archive::Settled& s) {
  std::string what(archive::workName(s.work));
  what[0] = static_cast<char>(what[0] - 'a' + 'A');
  if (s.unreached)
    (void)db->Log("warn",
                  fmt::format("{} of \"{}\" was cut short and its folder \"{}\" is not there: mount the disk, or "
                              "put the folder back; work on the server waits until then",
                              what, server.Name, s.folder),
                  server.ID);
  else if (s.outcome)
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
  return !shared ? shared : duties;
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
