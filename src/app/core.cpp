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

namespace {

using Kind = ServerClaims::Kind;

bool isReader(Kind k) { return k == Kind::Backup || k == Kind::Snapshot || k == Kind::ImportCopy; }

// The writers that replace or remove the folder, which a change of a few files may not meet.
bool replacesFolder(Kind k) {
  return k == Kind::Restore || k == Kind::Install || k == Kind::Delete || k == Kind::ImportMove;
}

// Whether work of kind `wanted` may begin while `held` is under way on the same folder or an
// overlapping one.
bool mayJoin(Kind held, Kind wanted) {
  if (held == Kind::Change || wanted == Kind::Change)
    return !replacesFolder(held == Kind::Change ? wanted : held);
  // A running server meets what a start under way meets, and a start turns into it.
  if (held == Kind::Running) return isReader(wanted);
  if (wanted == Kind::Running) return isReader(held) || held == Kind::Start;
  return isReader(held) && (isReader(wanted) || wanted == Kind::Start);
}

// The work of a kind, on `who` ("this server" or another server by name).
std::string workOn(Kind k, std::string_view who) {
  switch (k) {
    case Kind::Start: return fmt::format("a start of {} is under way", who);
    case Kind::Install: return fmt::format("an install of {} is running", who);
    case Kind::Restore: return fmt::format("a restore of {} is under way", who);
    case Kind::Delete: return fmt::format("{} is being deleted", who);
    case Kind::Backup: return fmt::format("a backup of {} is being made", who);
    case Kind::Snapshot: return fmt::format("a snapshot of {} is being taken", who);
    case Kind::Change: return fmt::format("a file of {} is being changed", who);
    case Kind::Running: return fmt::format("{} is running", who);
    case Kind::ImportCopy:
    case Kind::ImportMove: break;
  }
  return fmt::format("{} is being imported", who);
}

// How kinds are named in claim files, in the order of the enum.
constexpr std::string_view kKindNames[] = {"start",  "install", "restore",     "delete",      "backup",
                                           "snapshot", "change", "import-copy", "import-move", "running"};
constexpr size_t kClaimFileMax = 64 * 1024;
constexpr std::string_view kClaimSuffix = ".claim";
constexpr std::string_view kUnknownWork = "another Mavol window is working on this server";

std::string claimFileName(std::string_view instance, uint64_t token) {
  return fmt::format("{}-{}{}", instance, token, kClaimSuffix);
}

std::string claimText(int64_t serverId, std::string_view name, Kind kind, const files::FolderChain& chain) {
  Json ids = Json::array();
  for (const auto& [dev, ino] : chain.ids) ids.push_back({static_cast<uint64_t>(dev), static_cast<uint64_t>(ino)});
  return dumpJson(Json{{"server", serverId},
                       {"name", name},
                       {"kind", kKindNames[static_cast<size_t>(kind)]},
                       {"ids", std::move(ids)},
                       {"names", chain.names},
                       {"missing", chain.missing}});
}

// Another copy's claim as its file says it; nullopt for one this copy can't read.
std::optional<std::tuple<int64_t, std::string, Kind, files::FolderChain>> parseClaim(std::string_view text) {
  auto j = parseJson(text, 4);
  if (!j || !j->is_object()) return std::nullopt;
  auto id = getInt(*j, "server");
  auto name = getString(*j, "name");
  auto kind = getString(*j, "kind");
  if (!id || !name || !kind) return std::nullopt;
  const auto* k = std::find(std::begin(kKindNames), std::end(kKindNames), *kind);
  if (k == std::end(kKindNames)) return std::nullopt;
  files::FolderChain chain;
  try {
    for (const auto& pair : j->at("ids"))
      chain.ids.emplace_back(static_cast<dev_t>(pair.at(0).get<uint64_t>()), static_cast<ino_t>(pair.at(1).get<uint64_t>()));
    chain.names = j->at("names").get<std::vector<std::string>>();
    chain.missing = j->at("missing").get<std::vector<std::string>>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return std::tuple{*id, std::move(*name), static_cast<Kind>(k - std::begin(kKindNames)), std::move(chain)};
}

}  // namespace

ServerClaims::ServerClaims() {
  std::random_device rd;
  instance_ = fmt::format("{:08x}{:08x}", rd(), rd());
}

ServerClaims::Claim::Claim(Claim&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      token_(o.token_),
      held_(o.held_),
      otherName_(std::move(o.otherName_)),
      how_(o.how_),
      text_(std::move(o.text_)) {}

ServerClaims::Claim::~Claim() {
  if (owner_) owner_->release(token_);
}

Status ServerClaims::share(const std::string& dataDir) {
  const std::string dir = paths::join(dataDir, "claims");
  if (auto m = files::makeDirs(dir, 0700); !m) return m;
  auto lock = files::FileLock::open(paths::join(dataDir, "claims.lock"));
  if (!lock) return fail(lock.error());
  // Tried once here, so that a file system that refuses locks leaves the claims in this copy.
  if (auto held = lock->exclusive(); !held) return held;
  lock->unlock();
  std::lock_guard guard(mu_);
  scanLock_ = std::move(*lock);
  dir_ = dir;
  return ok();
}

auto ServerClaims::othersLocked() -> Result<std::vector<Held>> {
  auto dir = files::openFolder(dir_);
  if (!dir) return fail(dir.error());
  auto names = files::folderNames(::dup(dir->get()), dir_);
  if (!names) return fail(names.error());
  std::vector<Held> out;
  const std::string mine = instance_ + "-";
  for (const auto& n : *names) {
    if (n.starts_with(mine) || !n.ends_with(kClaimSuffix)) continue;
    files::Fd fd(::openat(dir->get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) continue;  // let go of meanwhile
    auto live = fd ? files::lockedByOther(fd.get(), n) : Result<bool>(true);
    if (live && !*live) {
      // Its copy is gone, and its claim with it.
      (void)::unlinkat(dir->get(), n.c_str(), 0);
      continue;
    }
    Held h{0, 0, "", {}, Kind::Start, {}, false};
    const auto read = files::readRegularFd(std::move(fd), kClaimFileMax);
    if (auto parsed = read.status == files::ReadStatus::Ok ? parseClaim(read.text) : std::nullopt) {
      std::tie(h.serverId, h.name, h.kind, h.chain) = std::move(*parsed);
      h.known = true;
    }
    out.push_back(std::move(h));
  }
  return out;
}

Result<files::FileLock> ServerClaims::writeLocked(const Held& h) {
  const std::string path = paths::join(dir_, claimFileName(instance_, h.token));
  auto file = files::FileLock::open(path);
  if (!file) return fail(file.error());
  auto locked = file->tryExclusive();
  if (!locked) return fail(locked.error());
  if (!*locked) return fail("lock " + path + ": held by another");
  if (auto w = files::writeAll(file->fd(), claimText(h.serverId, h.name, h.kind, h.chain), path); !w) {
    (void)::unlink(path.c_str());
    return fail(w.error());
  }
  return file;
}

ServerClaims::Claim ServerClaims::take(const database::Server& server, Kind kind) {
  // Found before the lock, so that comparing folders under it costs no system call.
  files::FolderChain chain = files::folderChain(server.Directory);
  std::lock_guard lock(mu_);
  // Held only while the other copies' claims are read and this one's is added.
  struct Scan {
    files::FileLock* lock;
    ~Scan() {
      if (lock) lock->unlock();
    }
  } scan{nullptr};
  std::vector<Held> others;
  auto failed = [](const Error& e) {
    Claim refused(nullptr, 0, Kind::Start);
    refused.text_ = "cannot share this claim with the other Mavol windows: " + e.message;
    return refused;
  };
  if (!dir_.empty()) {
    if (auto l = scanLock_.exclusive(); !l) return failed(l.error());
    scan.lock = &scanLock_;
    auto read = othersLocked();
    if (!read) return failed(read.error());
    others = std::move(*read);
  }
  // Of the work in the way, the server's own comes before another's, writers before readers, and
  // what can't be read last.
  const Held* in = nullptr;
  int inRank = 0;
  files::FolderOverlap inHow = files::FolderOverlap::None;
  for (const auto* list : {&held_, &others})
    for (const Held& h : *list) {
      // A server running in this copy is this copy's process manager's to tell (its texts name
      // the server and what to stop); the claim tells the other copies.
      if (list == &held_ && h.kind == Kind::Running) continue;
      const bool own = h.known && h.serverId == server.ID;
      const auto how = own || !h.known ? files::FolderOverlap::None : files::folderOverlap(h.chain, chain);
      if (h.known && ((!own && how == files::FolderOverlap::None) || mayJoin(h.kind, kind))) continue;
      const int rank = h.known ? (own ? 0 : 2) + (isReader(h.kind) ? 1 : 0) : 4;
      if (!in || rank < inRank) {
        in = &h;
        inRank = rank;
        inHow = how;
      }
    }
  if (in) {
    Claim refused(nullptr, 0, in->kind);
    if (!in->known) refused.text_ = kUnknownWork;
    if (inHow != files::FolderOverlap::None) {
      refused.otherName_ = in->name;
      refused.how_ = inHow;
    }
    return refused;
  }
  Held mine{next_++, server.ID, server.Name, std::move(chain), kind, {}, true};
  if (!dir_.empty()) {
    auto file = writeLocked(mine);
    if (!file) return failed(file.error());
    mine.file = std::move(*file);
  }
  held_.push_back(std::move(mine));
  if (kind == Kind::Backup || kind == Kind::Snapshot) ++readers_;
  return Claim(this, held_.back().token, kind);
}

void ServerClaims::release(uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.token == token; });
  if (it == held_.end()) return;
  const Kind kind = it->kind;
  if (it->file) (void)::unlink(paths::join(dir_, claimFileName(instance_, token)).c_str());
  held_.erase(it);
  if ((kind == Kind::Backup || kind == Kind::Snapshot) && --readers_ == 0) readersGone_.notify_all();
}

bool ServerClaims::waitForReaders(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return readersGone_.wait_for(lock, limit, [&] { return readers_ == 0; });
}

bool ServerClaims::runsElsewhere(int64_t serverId) {
  std::lock_guard lock(mu_);
  if (dir_.empty() || !scanLock_.exclusive()) return false;
  auto others = othersLocked();
  scanLock_.unlock();
  return others && std::ranges::any_of(*others, [&](const Held& h) {
           return h.known && h.serverId == serverId && h.kind == Kind::Running;
         });
}

std::vector<int64_t> ServerClaims::runningElsewhere() {
  std::vector<int64_t> out;
  std::lock_guard lock(mu_);
  if (dir_.empty() || !scanLock_.exclusive()) return out;
  auto others = othersLocked();
  scanLock_.unlock();
  if (others)
    for (const Held& h : *others)
      if (h.known && h.kind == Kind::Running) out.push_back(h.serverId);
  return out;
}

std::string_view ServerClaims::folderHow(files::FolderOverlap how) {
  switch (how) {
    case files::FolderOverlap::Same: return "its folder is this server's folder";
    case files::FolderOverlap::Inside: return "its folder is inside this server's folder";
    case files::FolderOverlap::Holds: return "its folder holds this server's folder";
    case files::FolderOverlap::None: break;
  }
  return "";
}

std::string ServerClaims::Claim::refusal(std::string_view duringStart) const {
  if (!text_.empty()) return text_;
  if (how_ != files::FolderOverlap::None)
    return fmt::format("{}: {}", workOn(held_, fmt::format("the server \"{}\"", otherName_)), folderHow(how_));
  switch (held_) {
    case Kind::Delete: return "server is being deleted";
    case Kind::Install: return "an install is already running";
    case Kind::Start:
    case Kind::Running:
      if (!duringStart.empty()) return std::string(duringStart);
      break;
    default: break;
  }
  return workOn(held_, "this server");
}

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
