// The records of work that makes a server: written before its row, settled after a cut or once
// their copy has ended.

#include "app/made_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/deletes.hpp"
#include "app/servers.hpp"
#include "common/digest.hpp"
#include "common/dirs.hpp"
#include "common/json.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "importer/transfer.hpp"

namespace mavol::app {

namespace {

files::RecordsFolder madeRecords(const config::Config& cfg, std::string_view kind) {
  return files::RecordsFolder(paths::join(cfg.DataDir, kind == kMadeImport ? "imports" : "creating"));
}

std::string madeRecordName(std::string_view kind, int64_t id) { return fmt::format("{}.{}", id, kind); }

// Read again in a child made by fork, which is another copy.
std::optional<ProcessStamp> ownStamp() {
  static std::mutex mu;
  static std::optional<ProcessStamp> me;
  std::lock_guard lock(mu);
  if (!me || me->pid != ::getpid()) {
    auto s = processStamp(::getpid());
    me = s ? std::optional(*s) : std::nullopt;
  }
  return me;
}

std::optional<MadeRecord> parseMadeRecord(std::string_view kind, const files::RecordsFolder::Entry& e) {
  auto j = parseJson(e.text);
  if (!j || !j->is_object()) return std::nullopt;
  MadeRecord r;
  r.kind = std::string(kind);
  r.ino = e.ino;
  auto id = getInt(*j, "id");
  if (!id || *id <= 0 || madeRecordName(kind, *id) != e.name) return std::nullopt;
  r.id = *id;
  // An import's mode and source are not read back: the store's row tells them (MadeRecord).
  const std::pair<const char*, std::string*> members[] = {
      {"token", &r.token}, {"name", &r.name}, {"target", &r.target}};
  for (auto [key, out] : members)
    if (auto v = getString(*j, key)) *out = *v;
  if (auto o = j->find("owner"); o != j->end() && o->is_object()) {
    auto pid = getInt(*o, "pid");
    auto start = getInt(*o, "start");
    auto boot = getString(*o, "boot");
    if (pid && start && boot && *pid > 0 && *start >= 0) {
      ProcessStamp owner{static_cast<pid_t>(*pid), static_cast<uint64_t>(*start), *boot};
      // Where the copy runs and what it runs, so that one /proc can't see counts as live. Records
      // written without them are read as before.
      auto number = [&](const char* key) { return parseNumber<uint64_t>(getString(*o, key).value_or("")); };
      if (auto ns = number("pidNamespace")) owner.pidNs = *ns;
      if (auto m = getString(*o, "machine")) owner.machine = *m;
      auto dev = number("programDevice"), ino = number("programInode");
      if (dev && ino) owner.program = {*dev, *ino};
      r.owner = std::move(owner);
    }
  }
  return r;
}

std::vector<MadeRecord> readMadeRecords(const config::Config& cfg, std::string_view kind, int64_t only = 0) {
  std::vector<MadeRecord> out;
  for (const auto& e : madeRecords(cfg, kind).list(only ? madeRecordName(kind, only) : std::string()))
    if (auto r = parseMadeRecord(kind, e)) out.push_back(std::move(*r));
  return out;
}

// Another listed server's folder is the path, holds it or lies inside it.
bool anotherServers(const std::vector<database::Server>& list, int64_t id, const std::string& path) {
  for (const auto& s : list) {
    if (s.ID == id || trimAscii(s.Directory).empty()) continue;
    if (paths::clean(s.Directory) == path || files::folderOverlap(path, s.Directory) != files::FolderOverlap::None)
      return true;
  }
  return false;
}

std::optional<files::FolderIdentity> identityAt(int dirFd, const std::string& name, const std::string& shown) {
  files::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto id = files::folderIdentity(fd.get(), shown);
  return id ? std::optional(*id) : std::nullopt;
}

// Whether the row carries the record's token, by its digest: only then is the row that work's.
bool carries(const database::MadeBy& made, const MadeRecord& r) {
  return !r.token.empty() && !made.digest.empty() && made.digest == madeDigest(r);
}

// Renames the moved folder `base` of the servers folder back to the move's source as the store
// recorded it, only into the folder that held it as it was then, reached from the root through no
// link, and never over anything; both folders are synced before this returns.
Status putBackMove(int serversFd, const std::string& servers, const std::string& base, const database::MadeBy& made) {
  const std::string source = paths::clean(made.source);
  const std::string parent = paths::dirName(source), name = paths::baseName(source);
  const Error notAsItWas(fmt::format("the folder {} came from, {}, is not there as it was", source, parent));
  if (!paths::isAbsolute(source) || name.empty() || name == "/" || name == "..") return fail(notAsItWas);
  auto top = files::openFolder("/");
  if (!top) return fail(top.error());
  auto up = parent == "/" ? std::move(top) : files::openFolderNoFollow(top->get(), parent.substr(1), false);
  if (!up) return fail(notAsItWas);
  auto id = files::folderIdentity(up->get(), parent);
  const auto was = files::parseIdentity(made.sourceParent);
  if (!id || !was || !files::identifies(*was, *id)) return fail(notAsItWas);
  const std::string target = paths::join(servers, base);
  if (::renameat2(serversFd, base.c_str(), up->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    struct stat st;
    // Where the flag is refused, a name found free serves.
    if (errno != EINVAL || ::fstatat(up->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
        ::renameat(serversFd, base.c_str(), up->get(), name.c_str()) != 0)
      return fail(files::errnoText("rename", target, errno == 0 ? EEXIST : errno));
  }
  if (auto st = files::syncFolder(up->get(), parent); !st) return st;
  return files::syncFolder(serversFd, servers);
}

// Takes the settle of a record for this thread and copy, with a claim every copy sees; empty when
// another holds it, or this copy does no work on the data folder. It is held on the record's
// staging name under an id no server has, so that it meets only another settle of the same record:
// a server that took the id meanwhile works on.
ServerClaims::Claim settleClaim(Core& core, const MadeRecord& r) {
  database::Server s;
  s.ID = -(int64_t{1} << 40) - r.id - (r.kind == kMadeCreate ? (int64_t{1} << 50) : 0);
  s.Name = r.name;
  s.Directory = paths::join(core.cfg.ServersDir, importStagingName(r.id));
  return core.claims.recordSettle(s);
}

// A create's record: a row that holds the folder is whole; otherwise the folder the create made,
// still empty, goes.
Status settleCreate(Core& core, const MadeRecord& r) {
  const std::string servers = paths::clean(core.cfg.ServersDir), target = paths::clean(r.target);
  const std::string base = paths::baseName(target);
  if (paths::dirName(target) != servers || !isServerFolderName(servers, r.id, r.name, base)) return ok();
  auto list = core.db->ListServers();
  if (!list) return fail(list.error());
  for (const auto& s : *list)
    if (paths::clean(s.Directory) == target) return ok();
  auto root = files::openFolder(servers);
  if (!root) return root.error().is(ErrorKind::NotFound) ? ok() : Status(fail(root.error()));
  // Only an empty folder: whatever was put in it since is someone's.
  if (::unlinkat(root->get(), base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST && errno != ENOTDIR)
    return fail(files::errnoText("remove", target, errno));
  return files::syncFolder(root->get(), servers);
}

bool sameComputer(const ProcessStamp& owner) { return owner.machine.empty() || owner.machine == procs::machineId(); }

bool ownerGone(const MadeRecord& r, MadeSettle how) {
  if (!r.owner) return how != MadeSettle::EndedCopies;
  if (ownStamp() && *r.owner == *ownStamp()) return false;
  // Alone on mavol.lock where locks work, no copy on this kernel uses the data folder: one of
  // another PID namespace of this boot has ended as surely as one /proc shows gone.
  if (how == MadeSettle::AloneOnKernel && procs::whereIs(*r.owner) == procs::Where::OtherNamespace &&
      sameComputer(*r.owner))
    return true;
  return !stampLives(*r.owner);
}

// Whether the record's copy is one this computer shows working on it now: no one may end it then.
bool ownerSeenRunning(const MadeRecord& r) {
  return r.owner && procs::whereIs(*r.owner) == procs::Where::Here && stampLives(*r.owner);
}

// Why a record of a copy that may live stays, as the page and the log say it.
std::string unseenOwnerText(const MadeRecord& r) {
  if (r.owner && procs::whereIs(*r.owner) == procs::Where::OtherNamespace)
    return "it was begun by a sandboxed copy of Mavol on this computer, and this window can't tell whether that "
           "copy has ended";
  return "it was begun by Mavol on another computer, and this window can't tell whether that copy has ended";
}

// The records that can't be settled now, by token, and why: told once in the log, and on the page.
struct Stuck {
  std::string why;
  int64_t id = 0;
};
std::mutex stuckMu;
std::map<std::string, Stuck> stuckRecords;  // guarded by stuckMu

void noteStuck(Core& core, const MadeRecord& r, const std::string& why) {
  {
    std::lock_guard lock(stuckMu);
    auto [it, fresh] = stuckRecords.try_emplace(r.token, Stuck{why, r.id});
    it->second.why = why;
    if (!fresh) return;
  }
  (void)core.db->Log("warn",
                     fmt::format("The import of \"{}\" can't be finished or undone now: {}. An administrator can "
                                 "end it on the server's page.",
                                 r.name, why),
                     r.id);
  core.emit("server:cutwork", importingJson(r.id, false, why));
}

void forgetStuck(const MadeRecord& r) {
  std::lock_guard lock(stuckMu);
  stuckRecords.erase(r.token);
}

std::optional<std::string> stuckWhy(const MadeRecord& r) {
  std::lock_guard lock(stuckMu);
  auto it = stuckRecords.find(r.token);
  return it == stuckRecords.end() ? std::nullopt : std::optional(it->second.why);
}

void warnCutImport(Core& core, const MadeRecord& r, const Undone& u) {
  std::string what;
  switch (u.removed) {
    case Undone::PutBack:
      what = " and put its folder back at " + u.at;
      break;
    case Undone::PartialCopy:
      what = " and its partial copy";
      break;
    case Undone::WholeCopy:
      what = " and its copy at " + u.at;
      break;
    case Undone::Nothing:
      break;  // no copy found: none made yet, or one a power cut took with it
  }
  (void)core.db->Log("warn", fmt::format("Import of \"{}\" didn't finish, so Mavol removed the server{}.", r.name, what),
                     0);
}

// Settles one record of a copy that has ended: done when it is gone, or why it stays.
Status settleMade(Core& core, const MadeRecord& r) {
  auto claim = settleClaim(core, r);
  if (!claim) return fail("another settle of it is under way");
  // Settled meanwhile by another, or written anew: only the record as read is this settle's.
  auto now = readMadeRecords(core.cfg, r.kind, r.id);
  if (now.empty() || now.front().ino != r.ino || now.front().token != r.token) return ok();
  if (r.kind == kMadeCreate) {
    if (auto st = settleCreate(core, r); !st) return st;
    return dropMadeRecord(core.cfg, r);
  }
  // A move's source that was being checked for removal when its copy ended goes back first, so that
  // the undo finds it in its place and the copy can go.
  if (auto back = finishMovedSources(core, r.id); !back) return back;
  auto undone = undoImport(core, r, std::nullopt);
  if (!undone) return fail(undone.error());
  if (auto st = dropMadeRecord(core.cfg, r); !st) return st;
  forgetStuck(r);
  if (undone->ours) warnCutImport(core, r, *undone);
  core.emit("server:cutwork", importingJson(r.id, true));
  return ok();
}

// Settles the record, or tells why it stays.
bool settleOrTell(Core& core, const MadeRecord& r) {
  auto st = settleMade(core, r);
  if (!st && r.kind == kMadeImport) noteStuck(core, r, "Mavol couldn't undo it: " + st.error().message);
  return bool(st);
}

}  // namespace

std::string importStagingName(int64_t id) { return ".import-" + std::to_string(id); }

MadeRecord newMadeRecord(std::string_view kind) {
  MadeRecord r;
  r.kind = std::string(kind);
  unsigned char bytes[16];
  ::arc4random_buf(bytes, sizeof bytes);
  for (unsigned char b : bytes) r.token += fmt::format("{:02x}", b);
  r.owner = ownStamp();
  return r;
}

Status writeMadeRecord(const config::Config& cfg, const MadeRecord& r) {
  Json j{{"id", r.id}, {"token", r.token}, {"name", r.name}, {"target", r.target}};
  if (r.kind == kMadeImport) {
    j["mode"] = r.mode;
    j["source"] = r.source;
    j["staging"] = paths::join(cfg.ServersDir, importStagingName(r.id));
    j["sourceFolder"] = r.sourceFolder;
    j["sourceParent"] = r.sourceParent;
  }
  if (r.owner)
    j["owner"] = Json{{"pid", r.owner->pid},
                      {"start", r.owner->start},
                      {"boot", r.owner->boot},
                      {"pidNamespace", std::to_string(r.owner->pidNs)},
                      {"machine", r.owner->machine},
                      {"programDevice", std::to_string(r.owner->program.dev)},
                      {"programInode", std::to_string(r.owner->program.ino)}};
  return madeRecords(cfg, r.kind).write(madeRecordName(r.kind, r.id), dumpJson(j) + "\n");
}

Status dropMadeRecord(const config::Config& cfg, const MadeRecord& r) {
  return madeRecords(cfg, r.kind).drop(madeRecordName(r.kind, r.id), r.ino);
}

std::string madeDigest(const MadeRecord& r) { return r.token.empty() ? std::string() : digest::sha256Hex(r.token); }

Result<Undone> undoImport(Core& core, const MadeRecord& r, std::optional<bool> placed) {
  Undone out;
  const std::string servers = paths::clean(core.cfg.ServersDir);
  auto made = core.db->ServerMadeBy(r.id);
  if (!made && !database::isNotFound(made.error())) return fail(made.error());
  // Not this import's row (never committed, made whole, or the id given back and taken by another
  // server), nor its staging folder: a new import of that id may be filling it now.
  if (!made || !carries(*made, r)) return out;
  out.ours = true;
  auto list = core.db->ListServers();
  if (!list) return fail(list.error());
  auto root = files::openFolder(servers);
  if (!root) {
    if (!root.error().is(ErrorKind::NotFound)) return fail(root.error());
  } else if (const std::string staging = importStagingName(r.id), at = paths::join(servers, staging);
             !anotherServers(*list, r.id, at)) {
    struct stat st;
    if (::fstatat(root->get(), staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out.removed = Undone::PartialCopy;
    if (auto rm = files::removeTreeAt(root->get(), staging, at); !rm) return fail(rm.error());
  }
  auto server = core.db->GetServer(r.id);
  if (!server) return database::isNotFound(server.error()) ? Result<Undone>(out) : fail(server.error());
  const std::string target = paths::clean(r.target), base = paths::baseName(target);
  const bool named = paths::clean(server->Directory) == target;
  const bool derived = paths::dirName(target) == servers && isServerFolderName(servers, r.id, r.name, base) &&
                       !anotherServers(*list, r.id, target);
  // A move is known by the source the store recorded with the row, never by what the record says.
  const bool move = !made->source.empty();
  struct stat st;
  if (root && derived && ::fstatat(root->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    const auto at = identityAt(root->get(), base, target);
    const auto source = files::parseIdentity(made->sourceFolder);
    if (move && at && source && files::identifies(*source, *at)) {
      // The source itself, moved there by a rename.
      if (auto back = putBackMove(root->get(), servers, base, *made); !back) return fail(back.error());
      out.removed = Undone::PutBack;
      out.at = paths::clean(made->source);
    } else if (placed.value_or(named)) {
      // A move's copy goes only while its source stands as it was.
      if (move) {
        const std::string from = paths::clean(made->source);
        auto up = files::openFolder(paths::dirName(from));
        const auto kept = up ? identityAt(up->get(), paths::baseName(from), from) : std::nullopt;
        if (!kept || !source || !files::identifies(*source, *kept))
          return fail(fmt::format("{} may be the only copy of the import's files: it stays", target));
      }
      if (auto rm = files::removeTreeAt(root->get(), base, target); !rm) return fail(rm.error());
      if (auto sync = files::syncFolder(root->get(), servers); !sync) return fail(sync.error());
      out.removed = Undone::WholeCopy;
      out.at = target;
    }
  }
  if (auto d = core.db->DeleteServer(r.id); !d) return fail(d.error());
  return out;
}

Status finishMovedSources(Core& core, std::optional<int64_t> undoing) {
  std::map<int64_t, MadeRecord> standing;
  for (auto& r : readMadeRecords(core.cfg, kMadeImport, undoing.value_or(0))) standing.emplace(r.id, std::move(r));
  const std::string servers = paths::clean(core.cfg.ServersDir);
  auto copyOf = [&](const files::SetAside& d) -> std::optional<importer::MovedCopy> {
    if (undoing && d.id != *undoing) return std::nullopt;  // another's, which this settle leaves alone
    auto made = core.db->ServerMadeBy(d.id);
    if (!made) {
      if (database::isNotFound(made.error())) return importer::MovedCopy::Foreign;
      return std::nullopt;
    }
    // Only beside the source the store recorded for that import, in the very folder that held it.
    const auto parent = files::parseIdentity(made->sourceParent), held = files::parseIdentity(d.identity);
    if (made->source.empty() || paths::clean(made->source) != paths::join(paths::clean(d.dir), d.name) || !parent ||
        !held || !files::identifies(*parent, *held))
      return importer::MovedCopy::Foreign;
    if (auto r = standing.find(d.id); r != standing.end() && carries(*made, r->second))
      return importer::MovedCopy::Unfinished;
    auto server = core.db->GetServer(d.id);
    if (!server) {
      if (database::isNotFound(server.error())) return importer::MovedCopy::Unknown;
      return std::nullopt;
    }
    const std::string folder = paths::clean(server->Directory);
    if (!trimAscii(server->Directory).empty() && paths::dirName(folder) == servers &&
        paths::baseName(folder).starts_with(std::to_string(d.id) + "-") && files::isDir(folder))
      return importer::MovedCopy::Whole;
    return importer::MovedCopy::Unknown;
  };
  std::optional<Error> waits;
  for (const auto& end : importer::finishMovedSources(deleteRecords(core.cfg), copyOf)) {
    switch (end.how) {
      case importer::MovedSourceEnd::Waits:
        waits = Error(fmt::format("its old folder {} is not there now (a disk not mounted?)", quote(end.source)));
        (void)core.db->Log("warn",
                           fmt::format("Import: Mavol keeps the old folder {}, set aside as {}, for a later start: "
                                       "its folder {} is not there now (a disk not mounted?)",
                                       quote(end.source), quote(end.aside), quote(paths::dirName(end.source))),
                           end.id);
        break;
      case importer::MovedSourceEnd::Kept:
        waits = Error("its old folder " + end.source + " is still set aside as " + end.aside + ": " + end.why);
        (void)core.db->Log("warn",
                           fmt::format("Import: Mavol keeps the old folder {}, set aside as {}, for a later try: {}",
                                       quote(end.source), quote(end.aside), end.why),
                           end.id);
        break;
      case importer::MovedSourceEnd::Removed:
        (void)core.db->Log("info",
                           "Import: finished removing the old folder " + end.source + " (set aside as " + end.aside +
                               "), whose files this server's folder holds",
                           end.id);
        break;
      case importer::MovedSourceEnd::PutBack:
        (void)core.db->Log("info", "Import: put the old folder back at " + end.source, 0);
        break;
      case importer::MovedSourceEnd::Left:
        (void)core.db->Log("warn", "Import: Mavol left " + end.aside + " as it is: " + end.why, 0);
        break;
    }
  }
  if (waits) return fail(*waits);
  return ok();
}

std::string madeUnderWay(Core& core, int64_t serverId) {
  for (const auto& r : readMadeRecords(core.cfg, kMadeImport, serverId)) {
    if (ownerGone(r, MadeSettle::EndedCopies) && settleOrTell(core, r)) continue;
    return "this server is being imported: wait until its import has finished";
  }
  return "";
}

std::vector<Json> importsUnderWay(Core& core) {
  std::vector<Json> out;
  for (const auto& r : readMadeRecords(core.cfg, kMadeImport)) {
    if (auto why = stuckWhy(r)) {
      out.push_back(importingJson(r.id, false, *why));
    } else if (!ownerGone(r, MadeSettle::EndedCopies)) {
      const bool unseen = r.owner && procs::whereIs(*r.owner) != procs::Where::Here;
      out.push_back(importingJson(r.id, false, unseen ? unseenOwnerText(r) : std::string()));
    }
  }
  return out;
}

Json importingJson(int64_t serverId, bool done, const std::string& stuck) {
  return Json{{"serverId", serverId}, {"work", "import"}, {"folder", ""},
              {"state", done ? "done" : "importing"}, {"done", 0}, {"total", 0},
              {"text", done ? "" : stuck.empty() ? "this server is being imported" : stuck},
              {"endable", !done && !stuck.empty()}};
}

void settleMadeRecords(Core& core, MadeSettle how, std::set<std::string>* failed) {
  for (std::string_view kind : {kMadeImport, kMadeCreate}) {
    // A cut write's leftover goes only where no other copy may be writing one now.
    if (how != MadeSettle::EndedCopies) madeRecords(core.cfg, kind).clearCutWrites();
    for (const auto& r : readMadeRecords(core.cfg, kind)) {
      if (!ownerGone(r, how)) {
        // A record of a copy that can't be told gone blocks its server until someone ends it.
        if (kind == kMadeImport && r.owner && procs::whereIs(*r.owner) != procs::Where::Here)
          noteStuck(core, r, unseenOwnerText(r));
        continue;
      }
      if (failed && failed->contains(r.token)) continue;
      if (!settleOrTell(core, r) && failed) failed->insert(r.token);
    }
  }
}

void clearWholeDigests(Core& core) {
  auto rows = core.db->ServersBeingMade();
  if (!rows) return;
  for (const auto& [id, digest] : *rows) {
    auto records = readMadeRecords(core.cfg, kMadeImport, id);
    if (std::ranges::any_of(records, [&](const MadeRecord& r) { return madeDigest(r) == digest; })) continue;
    (void)core.db->ServerMadeWhole(id, digest);
  }
}

Status endImport(Core& core, int64_t serverId) {
  for (const auto& r : readMadeRecords(core.cfg, kMadeImport, serverId)) {
    if (ownerSeenRunning(r))
      return fail("this server's import is under way in a Mavol window on this computer: wait until it has "
                  "finished, or close that window");
    if (auto st = settleMade(core, r); !st) {
      noteStuck(core, r, "Mavol couldn't undo it: " + st.error().message);
      return fail("couldn't end the import: " + st.error().message);
    }
    (void)core.db->Log("info", fmt::format("The import of \"{}\" was ended from the server's page", r.name), 0);
  }
  return ok();
}

}  // namespace mavol::app
