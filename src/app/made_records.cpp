// The records of work that makes a server: written before its row, settled after a cut or once
// their copy has ended.

#include "app/made_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/deletes.hpp"
#include "app/servers.hpp"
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
  const std::pair<const char*, std::string*> members[] = {
      {"token", &r.token},   {"name", &r.name},   {"target", &r.target},         {"mode", &r.mode},
      {"source", &r.source}, {"sourceFolder", &r.sourceFolder}, {"sourceParent", &r.sourceParent}};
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

// Renames the moved folder `base` of the servers folder back to the move's source, only into the
// folder that held it as it was then, reached from the root through no link, and never over
// anything; both folders are synced before this returns.
Status putBackMove(int serversFd, const std::string& servers, const std::string& base, const MadeRecord& r) {
  const std::string source = paths::clean(r.source);
  const std::string parent = paths::dirName(source), name = paths::baseName(source);
  const Error notAsItWas(fmt::format("the folder {} came from, {}, is not there as it was", source, parent));
  if (!paths::isAbsolute(source) || name.empty() || name == "/" || name == "..") return fail(notAsItWas);
  auto top = files::openFolder("/");
  if (!top) return fail(top.error());
  auto up = parent == "/" ? std::move(top) : files::openFolderNoFollow(top->get(), parent.substr(1), false);
  if (!up) return fail(notAsItWas);
  auto id = files::folderIdentity(up->get(), parent);
  const auto was = files::parseIdentity(r.sourceParent);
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

// A create's record: the row with its token is whole; otherwise the folder the create made, still
// empty, goes.
Status settleCreate(Core& core, const MadeRecord& r) {
  auto token = core.db->ServerMadeBy(r.id);
  if (!token && !database::isNotFound(token.error())) return fail(token.error());
  if (token && !r.token.empty() && *token == r.token) return ok();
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

bool ownerGone(const MadeRecord& r, bool alone) {
  if (!r.owner) return alone;
  if (ownStamp() && *r.owner == *ownStamp()) return false;
  return !stampLives(*r.owner);
}

void warnCutImport(Core& core, const MadeRecord& r, const Undone& u) {
  (void)core.db->Log("warn",
                     u.putBack ? fmt::format("Import of \"{}\" didn't finish, so Mavol removed the server and put "
                                             "its folder back at {}.",
                                             r.name, r.source)
                               : fmt::format("Import of \"{}\" didn't finish, so Mavol removed the server and its "
                                             "partial copy.",
                                             r.name),
                     0);
}

// Settles one record of a copy that has ended; true when it is gone.
bool settleMade(Core& core, const MadeRecord& r) {
  auto claim = settleClaim(core, r);
  if (!claim) return false;
  // Settled meanwhile by another, or written anew: only the record as read is this settle's.
  auto now = readMadeRecords(core.cfg, r.kind, r.id);
  if (now.empty() || now.front().ino != r.ino || now.front().token != r.token) return true;
  if (r.kind == kMadeCreate) return settleCreate(core, r) && dropMadeRecord(core.cfg, r);
  // A move's source that was being checked for removal when its copy ended goes back first, so that
  // the undo finds it in its place and the copy can go.
  if (!finishMovedSources(core, r.id)) return false;
  auto undone = undoImport(core, r, std::nullopt);
  if (!undone || !dropMadeRecord(core.cfg, r)) return false;
  if (undone->ours) warnCutImport(core, r, *undone);
  core.emit("server:cutwork", importingJson(r.id, true));
  return true;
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

Result<Undone> undoImport(Core& core, const MadeRecord& r, std::optional<bool> placed) {
  Undone out;
  const std::string servers = paths::clean(core.cfg.ServersDir);
  auto token = core.db->ServerMadeBy(r.id);
  if (!token && !database::isNotFound(token.error())) return fail(token.error());
  auto list = core.db->ListServers();
  if (!list) return fail(list.error());
  auto root = files::openFolder(servers);
  if (!root) {
    if (!root.error().is(ErrorKind::NotFound)) return fail(root.error());
  } else if (const std::string staging = importStagingName(r.id), at = paths::join(servers, staging);
             !anotherServers(*list, r.id, at)) {
    if (auto st = files::removeTreeAt(root->get(), staging, at); !st) return fail(st.error());
  }
  // Not this import's row (never committed, or the id given back and taken by another server).
  if (!token || r.token.empty() || *token != r.token) return out;
  out.ours = true;
  auto server = core.db->GetServer(r.id);
  if (!server) return database::isNotFound(server.error()) ? Result<Undone>(out) : fail(server.error());
  const std::string target = paths::clean(r.target), base = paths::baseName(target);
  const bool named = paths::clean(server->Directory) == target;
  const bool derived = paths::dirName(target) == servers && isServerFolderName(servers, r.id, r.name, base) &&
                       !anotherServers(*list, r.id, target);
  struct stat st;
  if (root && derived && ::fstatat(root->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    const auto at = identityAt(root->get(), base, target);
    const auto source = files::parseIdentity(r.sourceFolder);
    if (r.mode == "move" && at && source && files::identifies(*source, *at)) {
      // The source itself, moved there by a rename.
      if (auto back = putBackMove(root->get(), servers, base, r); !back) return fail(back.error());
      out.putBack = true;
    } else if (placed.value_or(named)) {
      // A move's copy goes only while its source stands as it was.
      if (r.mode == "move") {
        auto up = files::openFolder(paths::dirName(paths::clean(r.source)));
        const auto kept = up ? identityAt(up->get(), paths::baseName(paths::clean(r.source)), r.source) : std::nullopt;
        if (!kept || !source || !files::identifies(*source, *kept))
          return fail(fmt::format("{} may be the only copy of the import's files: it stays", target));
      }
      if (auto rm = files::removeTreeAt(root->get(), base, target); !rm) return fail(rm.error());
      if (auto sync = files::syncFolder(root->get(), servers); !sync) return fail(sync.error());
    }
  }
  if (auto d = core.db->DeleteServer(r.id); !d) return fail(d.error());
  return out;
}

bool finishMovedSources(Core& core, std::optional<int64_t> undoing) {
  std::set<int64_t> unfinished;
  if (undoing) unfinished.insert(*undoing);
  else
    for (const auto& r : readMadeRecords(core.cfg, kMadeImport)) unfinished.insert(r.id);
  const std::string servers = paths::clean(core.cfg.ServersDir);
  auto copyOf = [&](int64_t id) -> std::optional<importer::MovedCopy> {
    if (unfinished.contains(id)) return importer::MovedCopy::Unfinished;
    if (undoing) return std::nullopt;  // another's, which this settle leaves alone
    auto server = core.db->GetServer(id);
    if (!server) {
      if (database::isNotFound(server.error())) return importer::MovedCopy::Unknown;
      return std::nullopt;
    }
    const std::string folder = paths::clean(server->Directory);
    if (!trimAscii(server->Directory).empty() && paths::dirName(folder) == servers &&
        paths::baseName(folder).starts_with(std::to_string(id) + "-") && files::isDir(folder))
      return importer::MovedCopy::Whole;
    return importer::MovedCopy::Unknown;
  };
  bool waits = false;
  for (const auto& end : importer::finishMovedSources(deleteRecords(core.cfg), copyOf)) {
    switch (end.how) {
      case importer::MovedSourceEnd::Waits:
        waits = true;
        (void)core.db->Log("warn",
                           fmt::format("Import: Mavol keeps the old folder {}, set aside as {}, for a later start: "
                                       "its folder {} is not there now (a disk not mounted?)",
                                       quote(end.source), quote(end.aside), quote(paths::dirName(end.source))),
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
  return !waits;
}

std::string madeUnderWay(Core& core, int64_t serverId) {
  for (const auto& r : readMadeRecords(core.cfg, kMadeImport, serverId)) {
    if (ownerGone(r, false) && settleMade(core, r)) continue;
    return "this server is being imported: wait until its import has finished";
  }
  return "";
}

std::vector<int64_t> importsUnderWay(Core& core) {
  std::vector<int64_t> out;
  for (const auto& r : readMadeRecords(core.cfg, kMadeImport))
    if (!ownerGone(r, false)) out.push_back(r.id);
  return out;
}

Json importingJson(int64_t serverId, bool done) {
  return Json{{"serverId", serverId}, {"work", "import"}, {"folder", ""},
              {"state", done ? "done" : "importing"}, {"done", 0}, {"total", 0},
              {"text", done ? "" : "this server is being imported"}};
}

void settleMadeRecords(Core& core, bool alone, std::set<std::string>* failed) {
  for (std::string_view kind : {kMadeImport, kMadeCreate}) {
    // A cut write's leftover goes only where no other copy may be writing one now.
    if (alone) madeRecords(core.cfg, kind).clearCutWrites();
    for (const auto& r : readMadeRecords(core.cfg, kind)) {
      if (!ownerGone(r, alone) || (failed && failed->contains(r.token))) continue;
      if (!settleMade(core, r) && failed) failed->insert(r.token);
    }
  }
}

}  // namespace mavol::app
