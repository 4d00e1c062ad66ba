#include "app/claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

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
  // Cut work being put back meets nothing, and nothing meets it.
  if (held == Kind::Settle || wanted == Kind::Settle) return false;
  if (held == Kind::Change || wanted == Kind::Change)
    return !replacesFolder(held == Kind::Change ? wanted : held);
  // A running server meets what a start under way meets, and a start turns into it.
  if (held == Kind::Running) return isReader(wanted);
  if (wanted == Kind::Running) return isReader(held) || held == Kind::Start;
  return isReader(held) && (isReader(wanted) || wanted == Kind::Start);
}

// The work of a kind, on `who` ("this server" or another server by name); `work` names the cut
// work a settle puts back.
std::string workOn(Kind k, std::string_view who, std::string_view work) {
  switch (k) {
    case Kind::Settle:
      return fmt::format("an earlier {} of {} was cut short and is being put back", work.empty() ? "restore" : work, who);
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
                                           "snapshot", "change", "import-copy", "import-move", "running", "settle"};
constexpr size_t kClaimFileMax = 64 * 1024;
constexpr std::string_view kClaimSuffix = ".claim";
constexpr std::string_view kUnknownWork = "another Mavol window is working on this server";

std::string claimFileName(std::string_view instance, uint64_t token) {
  return fmt::format("{}-{}{}", instance, token, kClaimSuffix);
}

std::string claimText(int64_t serverId, std::string_view name, Kind kind, std::string_view work,
                      const files::FolderChain& chain) {
  Json ids = Json::array();
  for (const auto& [dev, ino] : chain.ids) ids.push_back({static_cast<uint64_t>(dev), static_cast<uint64_t>(ino)});
  return dumpJson(Json{{"server", serverId},
                       {"name", name},
                       {"kind", kKindNames[static_cast<size_t>(kind)]},
                       {"work", work},
                       {"ids", std::move(ids)},
                       {"names", chain.names},
                       {"missing", chain.missing}});
}

// Another copy's claim as its file says it; nullopt for one this copy can't read.
std::optional<std::tuple<int64_t, std::string, Kind, std::string, files::FolderChain>> parseClaim(std::string_view text) {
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
  std::string work = getString(*j, "work").value_or("");
  return std::tuple{*id, std::move(*name), static_cast<Kind>(k - std::begin(kKindNames)), std::move(work),
                    std::move(chain)};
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
      wanted_(o.wanted_),
      elsewhere_(o.elsewhere_),
      otherName_(std::move(o.otherName_)),
      work_(std::move(o.work_)),
      how_(o.how_),
      text_(std::move(o.text_)) {}

ServerClaims::Claim::~Claim() {
  if (owner_) owner_->release(token_);
}

Status ServerClaims::share(const std::string& dataDir, std::chrono::milliseconds wait) {
  const std::string dir = paths::join(dataDir, "claims");
  // The name is the program's own: a file, link or pipe standing there is removed, never followed.
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(dir.c_str()) != 0)
    return fail(files::errnoText("remove", dir, errno));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(files::errnoText("mkdir", dir, errno));
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(files::errnoText("mkdir", dir, ENOTDIR));
  auto lock = files::FileLock::open(paths::join(dataDir, "claims.lock"));
  if (!lock) return fail(lock.error());
  // Tried once here, so that a file system that refuses locks leaves the claims in this copy.
  if (auto held = lock->tryExclusive(); !held) return fail(held.error());
  lock->unlock();
  std::lock_guard guard(mu_);
  scanLock_ = std::move(*lock);
  dir_ = dir;
  wait_ = wait;
  return ok();
}

void ServerClaims::refuseAll(std::string why) {
  std::lock_guard guard(mu_);
  refuseAll_ = std::move(why);
}

std::string ServerClaims::refusedAll() {
  std::lock_guard guard(mu_);
  return refuseAll_;
}

Result<bool> ServerClaims::lockScan() {
  // Held by a copy only for the few system calls of a look and an add; one that holds it longer
  // hangs, and what waits on it gives up rather than hold this copy's claims up for good.
  const auto until = std::chrono::steady_clock::now() + wait_;
  for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
    auto held = scanLock_.tryExclusive();
    if (!held || *held) return held;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
  }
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
    Held h{0, 0, "", {}, Kind::Start, "", {}, false};
    const auto read = files::readRegularFd(std::move(fd), kClaimFileMax);
    if (auto parsed = read.status == files::ReadStatus::Ok ? parseClaim(read.text) : std::nullopt) {
      std::tie(h.serverId, h.name, h.kind, h.work, h.chain) = std::move(*parsed);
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
  if (auto w = files::writeAll(file->fd(), claimText(h.serverId, h.name, h.kind, h.work, h.chain), path); !w) {
    (void)::unlink(path.c_str());
    return fail(w.error());
  }
  return file;
}

ServerClaims::Claim ServerClaims::take(const database::Server& server, Kind kind, std::string_view work,
                                       const database::Server* as) {
  // Found before the lock, so that comparing folders under it costs no system call.
  files::FolderChain chain = files::folderChain(server.Directory);
  files::FolderChain asChain = as ? files::folderChain(as->Directory) : files::FolderChain{};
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
  if (!refuseAll_.empty()) {
    Claim refused(nullptr, 0, Kind::Start);
    refused.text_ = refuseAll_;
    return refused;
  }
  if (!dir_.empty()) {
    auto l = lockScan();
    if (!l) return failed(l.error());
    if (!*l) return failed(Error(std::string(kClaimsLockHung)));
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
  bool inElsewhere = false;
  for (const auto* list : {&held_, &others})
    for (const Held& h : *list) {
      // A server running in this copy is this copy's process manager's to tell (its texts name
      // the server and what to stop); the claim tells the other copies.
      if (list == &held_ && h.kind == Kind::Running) continue;
      const bool own = h.known && h.serverId == server.ID;
      const auto how = own || !h.known ? files::FolderOverlap::None : files::folderOverlap(h.chain, chain);
      bool meets = own || how != files::FolderOverlap::None;
      if (as && h.known && !meets)
        meets = h.serverId == as->ID || files::folderOverlap(h.chain, asChain) != files::FolderOverlap::None;
      if (h.known && (!meets || mayJoin(h.kind, kind))) continue;
      const int rank = h.known ? (own ? 0 : 2) + (isReader(h.kind) ? 1 : 0) : 4;
      if (!in || rank < inRank) {
        in = &h;
        inRank = rank;
        inHow = how;
        inElsewhere = list == &others;
      }
    }
  if (in) {
    Claim refused(nullptr, 0, in->kind);
    refused.wanted_ = kind;
    refused.elsewhere_ = inElsewhere;
    refused.work_ = in->work;
    if (!in->known) refused.text_ = kUnknownWork;
    if (inHow != files::FolderOverlap::None) {
      refused.otherName_ = in->name;
      refused.how_ = inHow;
    }
    return refused;
  }
  Held mine = as ? Held{next_++, as->ID, as->Name, std::move(asChain), kind, std::string(work), {}, true}
                 : Held{next_++, server.ID, server.Name, std::move(chain), kind, std::string(work), {}, true};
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

Result<bool> ServerClaims::runsElsewhere(int64_t serverId) {
  auto running = heldElsewhere(Kind::Running);
  if (!running) return fail(running.error());
  return std::ranges::find(*running, serverId) != running->end();
}

Result<std::vector<int64_t>> ServerClaims::heldElsewhere(Kind kind) {
  std::vector<int64_t> out;
  std::lock_guard lock(mu_);
  if (dir_.empty()) return out;
  auto l = lockScan();
  if (!l) return fail(l.error());
  if (!*l) return fail(std::string(kClaimsLockHung));
  auto others = othersLocked();
  scanLock_.unlock();
  if (!others) return fail(others.error());
  for (const Held& h : *others)
    if (h.known && h.kind == kind) out.push_back(h.serverId);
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
    return fmt::format("{}: {}", workOn(held_, fmt::format("the server \"{}\"", otherName_), work_), folderHow(how_));
  // Work that replaces or removes the folder is done where the server runs, once it is stopped
  // there; a start here is refused as of a running server.
  if (elsewhere_ && held_ == Kind::Running && wanted_ != Kind::Start && wanted_ != Kind::Running)
    return std::string(kRunsElsewhereStopFirst);
  switch (held_) {
    case Kind::Delete: return "server is being deleted";
    case Kind::Install: return "an install is already running";
    case Kind::Start:
    case Kind::Running:
      if (!duringStart.empty()) return std::string(duringStart);
      break;
    default: break;
  }
  return workOn(held_, "this server", work_);
}

}  // namespace mavol::app
