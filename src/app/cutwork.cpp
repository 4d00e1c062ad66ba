#include "app/cutwork.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/core.hpp"
#include "app/made_records.hpp"
#include "app/registry.hpp"
#include "common/dirs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::app {
namespace {

std::string settlingText(archive::Work work) {
  return fmt::format("an earlier {} of this server was cut short and is being put back", archive::workName(work));
}

std::string waitingText(archive::Work work) {
  return fmt::format("an earlier {} of this server was cut short; it is put back before any other work on it",
                     archive::workName(work));
}

}  // namespace

CutWork::CutWork(Core& core) : core_(core) {
  core_.moves.records.runInBackground([&core](std::function<void()> job) {
    core.spawnTask([job = std::move(job)](std::stop_token) { job(); });
  });
}

std::string CutWork::Claimed::refusal(std::string_view duringStart) const {
  if (outcome == Outcome::RefusedByWork && claim) return claim->refusal(duringStart);
  return why;
}

// Settled first, then claimed; should cut work have been recorded in between (a copy killed
// before its claim was seen), it is settled again.
Result<CutWork::Claimed> CutWork::claim(int64_t id, ServerClaims::Kind kind) {
  // A server being imported is no one's to use: a cut would undo it.
  if (auto why = madeUnderWay(core_, id); !why.empty()) return Claimed{Outcome::RefusedByCutWork, {}, {}, why};
  auto server = core_.db->GetServer(id);
  for (int round = 0;; ++round) {
    if (!server) return fail(server.error());
    Claimed out = claimFolder(*server, kind);
    if (!out.granted()) return out;
    auto again = core_.db->GetServer(id);
    if (!again) return fail(again.error());
    if (again->Directory != server->Directory) {
      // The folder was set in between (an import's): the claim is taken again on that one.
      server = std::move(again);
      continue;
    }
    out.server = std::move(*again);
    const std::string& dir = out.server.Directory;
    if (trimAscii(dir).empty()) return out;
    // A deletion leaves cut work that waits for its folder to that folder.
    if (kind != ServerClaims::Kind::Delete)
      if (auto pending = core_.moves.records.pendingFor(dir)) {
        if (round < 2) continue;
        out.outcome = Outcome::RefusedByCutWork;
        out.claim.reset();
        out.why = settlingText(pending->work);
        return out;
      }
    if (kind != ServerClaims::Kind::Delete) {
      if (auto st = core_.inPlace.check(out.server); !st) return fail(st.error());
      finishRemovalsIn(out.server);
    }
    return out;
  }
}

CutWork::Claimed CutWork::claimFolder(const database::Server& server, ServerClaims::Kind kind) {
  Claimed out;
  out.server = server;
  auto first = settleFirst(server, kind);
  if (first.outcome != Outcome::Granted) {
    out.outcome = first.outcome;
    if (first.claim) out.claim.emplace(std::move(*first.claim));
    out.why = std::move(first.why);
    return out;
  }
  if (afterSettle) afterSettle(server);
  auto claim = core_.claims.take(server, kind);
  if (!claim && claim.heldBy() == ServerClaims::Kind::Settle) {
    out.outcome = Outcome::RefusedByCutWork;
    out.why = claim.refusal();
    return out;
  }
  out.outcome = claim ? Outcome::Granted : Outcome::RefusedByWork;
  out.claim.emplace(std::move(claim));
  return out;
}

std::optional<database::Server> CutWork::holderOf(const database::Server& server, const std::string& scope) {
  if (scope == server.Directory) return std::nullopt;
  std::optional<database::Server> holder = server;
  holder->Directory = scope;
  if (auto list = core_.db->ListServers())
    for (const auto& s : *list)
      if (paths::clean(s.Directory) == paths::clean(scope)) holder = s;
  return holder;
}

// The settle is held on the outermost folder the cut work wrote, as the work of the server whose
// folder it is, so that work on any server inside it meets this settle too, in every copy.
CutWork::Settling CutWork::settleFirst(const database::Server& server, ServerClaims::Kind kind) {
  if (trimAscii(server.Directory).empty()) return {};
  const auto pending = core_.moves.records.pendingFor(server.Directory);
  if (!pending) return {};
  const auto holder = holderOf(server, pending->scope);
  auto settling = core_.claims.settle(server, archive::workName(pending->work), holder ? &*holder : nullptr);
  if (!settling) {
    if (settling.heldBy() == ServerClaims::Kind::Settle) return {Outcome::RefusedByCutWork, std::nullopt, settling.refusal()};
    return {Outcome::RefusedByWork, std::move(settling), ""};
  }
  auto run = begin(holder ? *holder : server, *pending, std::move(settling), false);
  std::unique_lock lock(run->mu);
  // Still running: the claim that follows meets the settle's and is refused, saying so.
  if (!run->cv.wait_for(lock, claimWait, [&] { return run->ended; })) return {};
  for (const auto& s : run->settled) {
    // A deletion that keeps the files leaves to the folder what waits for it.
    if (s.unreached && kind == ServerClaims::Kind::Delete && files::sameFolder(s.folder, server.Directory)) continue;
    if (!s.outcome) return {Outcome::RefusedByCutWork, std::nullopt, archive::notPutBack(s).message};
  }
  return {};
}

std::shared_ptr<CutWork::Run> CutWork::begin(const database::Server& shown, const archive::MoveRecords::Pending& pending,
                                             ServerClaims::Claim settling, bool logUnreached) {
  auto run = std::make_shared<Run>();
  Entry e{shown.ID, pending.work, pending.scope, "settling", 0, 0, settlingText(pending.work)};
  {
    std::lock_guard lock(mu_);
    entries_[shown.ID] = e;
  }
  show(e);
  auto claim = std::make_shared<ServerClaims::Claim>(std::move(settling));
  core_.spawnTask([this, shown, pending, logUnreached, claim, run](std::stop_token) mutable {
    settleNow(shown, pending, logUnreached, std::move(claim), run);
  });
  return run;
}

void CutWork::settleNow(const database::Server& shown, const archive::MoveRecords::Pending& pending,
                        bool logUnreached, std::shared_ptr<ServerClaims::Claim> settling,
                        const std::shared_ptr<Run>& run) {
  const std::string& scope = pending.scope;
  Entry e{shown.ID, pending.work, scope, "settling", 0, 0, settlingText(pending.work)};
  // Told at each whole percent, so that a long put-back is followed without a flood of events.
  size_t shownPercent = 101;
  auto settled = core_.moves.records.settleFor(scope, [&](size_t done, size_t total) {
    const size_t percent = total == 0 ? 100 : done * 100 / total;
    if (percent == shownPercent) return;
    shownPercent = percent;
    e.done = done;
    e.total = total;
    {
      std::lock_guard lock(mu_);
      entries_[shown.ID] = e;
    }
    show(e);
  });
  e.state = "done";
  e.text.clear();
  for (const auto& s : settled) {
    e.work = s.work;
    if (!s.unreached || logUnreached) logSettled(shown, s);
    if (!s.outcome && e.state == "done") {
      e.state = s.unreached ? "waiting" : "failed";
      e.text = archive::notPutBack(s).message;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (e.state == "done") {
      entries_.erase(shown.ID);
      ++putBacksEnded_;
    } else {
      entries_[shown.ID] = e;
    }
  }
  // Free before the page hears of the end, so that its next press is not refused.
  settling.reset();
  show(e);
  if (run) {
    std::lock_guard lock(run->mu);
    run->ended = true;
    run->settled = std::move(settled);
    run->cv.notify_all();
  }
}

void CutWork::settleAtStart() {
  auto& records = core_.moves.records;
  {
    auto away = finishRemovals(records.removals(), true);
    std::lock_guard lock(mu_);
    away_ = std::move(away);
  }
  // Nothing to put back: only what the records' own writes left goes, before any work can begin.
  if (!records.pendingFor("/")) {
    (void)records.settleAll();
    return;
  }
  // Shown at once, so that the first listing tells which servers wait for their put-back.
  if (auto list = core_.db->ListServers())
    for (const auto& s : *list) {
      if (trimAscii(s.Directory).empty()) continue;
      const auto pending = records.pendingFor(s.Directory);
      if (!pending) continue;
      const auto holder = holderOf(s, pending->scope);
      Entry e{holder ? holder->ID : s.ID, pending->work, pending->scope, "settling", 0, 0, settlingText(pending->work)};
      e.queued = true;
      std::lock_guard lock(mu_);
      entries_[e.serverId] = e;
    }
  std::lock_guard lock(mu_);
  if (!shared_) {
    startWanted_ = true;
    return;
  }
  core_.spawnTask([this](std::stop_token) { startUpPass(); });
}

void CutWork::claimsShared() {
  std::lock_guard lock(mu_);
  shared_ = true;
  if (!std::exchange(startWanted_, false)) return;
  core_.spawnTask([this](std::stop_token) { startUpPass(); });
}

// Each listed server's cut work in turn, under its Settle claim; a folder whose claim is refused
// is settled by the work that holds it, or waits for it. What waits for its folder is logged once
// here. What was only shown as about to be put back, and was not, is shown normal again.
void CutWork::startUpPass() {
  if (auto list = core_.db->ListServers())
    for (const auto& s : *list) {
      if (trimAscii(s.Directory).empty()) continue;
      const auto pending = core_.moves.records.pendingFor(s.Directory);
      if (!pending) continue;
      const auto holder = holderOf(s, pending->scope);
      auto settling = core_.claims.settle(s, archive::workName(pending->work), holder ? &*holder : nullptr);
      if (!settling) continue;
      settleNow(holder ? *holder : s, *pending, true, std::make_shared<ServerClaims::Claim>(std::move(settling)),
                nullptr);
    }
  std::vector<Entry> left;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();)
      if (it->second.queued) {
        left.push_back(it->second);
        it = entries_.erase(it);
      } else {
        ++it;
      }
  }
  for (auto& e : left) {
    e.state = "done";
    e.text.clear();
    show(e);
  }
}

std::vector<files::SetAside> CutWork::finishRemovals(const std::vector<files::SetAside>& found, bool atStart) {
  if (found.empty()) return {};
  auto& records = core_.moves.records;
  auto list = core_.db->ListServers();
  if (!list) return found;  // which folders are servers' is not known now: tried again later
  const auto leave = [&](const files::SetAside& a, const std::string& why) {
    (void)core_.db->Log(
        "warn", fmt::format("Mavol left {} and what it names as they are: {}", quote(records.removalRecord(a)), why),
        0);
  };
  std::vector<files::SetAside> waiting;
  for (const auto& a : found) {
    const std::string dir = paths::clean(a.dir);
    const auto server = std::ranges::find_if(*list, [&](const database::Server& s) {
      if (trimAscii(s.Directory).empty()) return false;
      auto abs = paths::absolute(s.Directory);
      return abs && paths::clean(*abs) == dir;
    });
    if (server == list->end()) {
      leave(a, quote(a.dir) + " is no Mavol server's folder");
      continue;
    }
    auto opened = core_.folders.open(*server, false);
    // Not there at all: whether it is gone or on a disk not mounted, the folder above tells.
    if (!opened)
      if (auto plain = files::openFolder(dir); !plain && plain.error().is(ErrorKind::NotFound))
        opened = Result<files::Fd>(fail(plain.error()));
    auto folder = files::setAsideFolder(a, std::move(opened));
    if (folder.state == files::SetAsideFolder::Gone) (void)records.dropRemoval(a);
    if (folder.state == files::SetAsideFolder::Away || folder.state == files::SetAsideFolder::Unknown) {
      waiting.push_back(a);
      if (atStart) (void)core_.db->Log("warn", files::setAsideWaitsText(a), 0);
    }
    if (folder.state != files::SetAsideFolder::There) continue;
    const std::string aside = paths::join(dir, a.aside);
    std::string held;
    for (const auto& s : *list) {
      if (trimAscii(s.Directory).empty()) continue;
      const auto how = files::folderOverlap(aside, s.Directory);
      if (how == files::FolderOverlap::Same || how == files::FolderOverlap::Holds) {
        held = fmt::format("{} {} the folder of your Mavol server \"{}\"", quote(aside),
                           how == files::FolderOverlap::Same ? "is" : "holds", s.Name);
        break;
      }
    }
    if (!held.empty()) {
      leave(a, held);
      continue;
    }
    const std::string name = server->Name;
    const int64_t id = server->ID;
    auto finished = records.finishRemoval(a, std::move(folder.fd), [this, aside, name, id] {
      (void)core_.db->Log(
          "info", fmt::format("Mavol finished removing {}, the old files of earlier work on \"{}\"", quote(aside), name),
          id);
    });
    if (!finished) leave(a, finished.error().message);
  }
  return waiting;
}

void CutWork::finishRemovalsIn(const database::Server& server) {
  auto abs = paths::absolute(server.Directory);
  if (!abs) return;
  const std::string dir = paths::clean(*abs);
  std::vector<files::SetAside> here;
  {
    std::lock_guard lock(mu_);
    if (away_.empty()) return;
    // Taken out while they are tried, so that two claims at once never remove one tree together.
    for (auto it = away_.begin(); it != away_.end();)
      if (paths::clean(it->dir) == dir) {
        here.push_back(std::move(*it));
        it = away_.erase(it);
      } else {
        ++it;
      }
  }
  if (here.empty()) return;
  auto still = finishRemovals(here, false);
  std::lock_guard lock(mu_);
  for (auto& a : still) away_.push_back(std::move(a));
}

void CutWork::show(const Entry& e) {
  changed_.notify_all();
  core_.emit("server:cutwork", e.json());
}

void CutWork::awaitPutBack(int64_t serverId, std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [&] {
    auto it = entries_.find(serverId);
    return it == entries_.end() || it->second.state != "settling";
  });
}

Json CutWork::Entry::json() const {
  return Json{{"serverId", serverId}, {"work", std::string(archive::workName(work))},
              {"folder", folder},     {"state", state},
              {"done", done},         {"total", total},
              {"text", text}};
}

std::map<int64_t, CutWork::Entry> CutWork::recordedFor(const std::vector<database::Server>& list) {
  std::map<int64_t, Entry> out;
  const auto recorded = core_.moves.records.recorded();
  if (recorded.empty()) return out;
  // Unknown, as when the claims are not shared: shown as waiting, which is what this copy can tell.
  const auto settling = core_.claims.heldElsewhere(ServerClaims::Kind::Settle).value_or(std::vector<int64_t>{});
  for (const auto& s : list) {
    if (trimAscii(s.Directory).empty()) continue;
    const auto pending = archive::MoveRecords::pendingIn(recorded, s.Directory);
    if (!pending) continue;
    const auto holder = holderOf(s, pending->scope);
    const int64_t id = holder ? holder->ID : s.ID;
    if (out.contains(id)) continue;
    Entry e{id, pending->work, pending->scope, "waiting", 0, 0, waitingText(pending->work)};
    if (std::ranges::find(settling, id) != settling.end()) {
      e.state = "settling";
      e.text = settlingText(pending->work);
    }
    out.emplace(id, std::move(e));
  }
  return out;
}

std::map<int64_t, CutWork::Entry> CutWork::notHeld(const std::vector<database::Server>& list,
                                                   std::unique_lock<std::mutex>& lock) {
  for (;;) {
    lock.lock();
    const uint64_t seen = putBacksEnded_;
    lock.unlock();
    auto recorded = recordedFor(list);
    lock.lock();
    // A put-back of this copy's that ended meanwhile may have dropped a record read as there.
    if (seen != putBacksEnded_) {
      lock.unlock();
      continue;
    }
    std::erase_if(recorded, [&](const auto& r) { return entries_.contains(r.first); });
    return recorded;
  }
}

void CutWork::followOthers(const std::vector<database::Server>& list) {
  std::unique_lock lock(mu_, std::defer_lock);
  auto now = notHeld(list, lock);
  const auto before = std::exchange(recorded_, now);
  // Told under the lock (emit only queues, taking no lock of ours), so that an entry of this
  // copy's own that begins meanwhile is told after this, never overtaken by it.
  for (const auto& [id, e] : now)
    if (auto it = before.find(id); it == before.end() || it->second.json() != e.json())
      core_.emit("server:cutwork", e.json());
  for (auto [id, e] : before)
    if (!now.contains(id) && !entries_.contains(id)) {
      e.state = "done";
      e.text.clear();
      core_.emit("server:cutwork", e.json());
    }
}

Result<Json> CutWork::ListCutWork() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto list = core_.db->ListServers();
  if (!list) return fail(list.error());
  Json out = Json::array();
  std::unique_lock lock(mu_, std::defer_lock);
  recorded_ = notHeld(*list, lock);
  // A server deleted meanwhile has nothing to show; its folder keeps its records.
  for (const auto& s : *list)
    if (auto it = entries_.find(s.ID); it != entries_.end()) out.push_back(it->second.json());
  for (const auto& [id, e] : recorded_) out.push_back(e.json());
  for (auto& shown : importsUnderWay(core_))
    if (std::ranges::any_of(*list, [&](const auto& s) { return Json(s.ID) == shown["serverId"]; }))
      out.push_back(std::move(shown));
  return out;
}

void CutWork::registerOps(Registry& reg) {
  reg.add("ListCutWork", [this] { return ListCutWork(); });
}

void CutWork::logSettled(const database::Server& server, const archive::Settled& s) {
  std::string what(archive::workName(s.work));
  what[0] = static_cast<char>(what[0] - 'a' + 'A');
  // "<Work> of "<server>" was cut short" and how it stands now.
  const auto line = [&](std::string_view level, std::string_view how) {
    (void)core_.db->Log(std::string(level), fmt::format("{} of \"{}\" was cut short{}", what, server.Name, how),
                        server.ID);
  };
  if (s.outcome && s.stood == archive::Stood::NotBegun)
    line("warn", " before it changed any file; the server's files are as they were before it");
  else if (s.outcome && s.stood == archive::Stood::InPlace)
    line("info", " once its files were in place; Mavol finished it");
  else if (s.outcome && s.stood == archive::Stood::Ended)
    line("info", " once it had ended; Mavol finished it");
  else if (s.nothingLeft)
    line("info", "; nothing was left to put back, so its record was dropped");
  else if (s.unreached)
    line("warn", fmt::format(" and its folder \"{}\" is not there: mount the disk, or put the folder back; work on "
                             "the server waits until then",
                             s.folder));
  else if (s.outcome)
    line("warn", "; its files were put back as they were before it");
  else
    line("error", " and its files could not be put back: " + s.outcome.error().message);
}

}  // namespace mavol::app
