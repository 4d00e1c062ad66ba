#pragma once
// The records of work that makes a server: copy and move imports, creates.
//
// Its record in the data folder (<data>/imports, <data>/creating) is made durable before the
// server's row is committed, and carries a random token; while an import runs, its row carries only
// the token's digest (DB::ServerMadeBy), and the transaction that makes the import whole clears it,
// so that no record can undo a whole server. The record goes once the work is whole. What a record
// acts on after a cut is only what that work made: nothing where the row lacks its digest (an id a
// rolled-back insert gave back may be another server's by now), and only the names the work
// derives for its id in the servers folder ("<id>-<slug>", ".import-<id>"), through no link, never
// another listed server's folder; a move goes back only to the source the store recorded with the
// row. A create is whole in the transaction that commits its row, which carries no digest. The
// record names the copy doing the work: a record of a copy that has ended is settled by whichever
// live copy finds it, and while an import's record stands its server refuses every claim, so that
// nothing uses a server a later start would undo. One that can't be settled is told in the log and
// on the server's page, where an administrator can end it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "app/data_folder.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

inline constexpr std::string_view kMadeImport = "import";
inline constexpr std::string_view kMadeCreate = "create";

struct MadeRecord {
  std::string kind;  // kMadeImport or kMadeCreate
  int64_t id = 0;
  std::string token;
  std::optional<ProcessStamp> owner;  // the copy doing the work
  std::string name;                   // the server's
  std::string target;                 // its folder in the servers folder
  // An import's: "copy" or "move", its source, and for a move the identities of the source and of
  // the folder holding it (files::identityText). Written for whoever reads the record, and for an
  // earlier version of Mavol started again on the data folder; never read back here: the undo knows a move only by
  // what the store recorded with the row (database::MadeBy).
  std::string mode, source, sourceFolder, sourceParent;
  ino_t ino = 0;  // of the record's file, as read
};

// A record of this copy for new work, with a fresh token.
MadeRecord newMadeRecord(std::string_view kind);
Status writeMadeRecord(const config::Config& cfg, const MadeRecord& r);
// Drops the record as read: one written anew under its name meanwhile stays.
Status dropMadeRecord(const config::Config& cfg, const MadeRecord& r);

// Where an import copies before its copy is renamed into place: ".import-<id>".
std::string importStagingName(int64_t id);

// The digest of the record's token, as the row keeps it; "" for a record without one.
std::string madeDigest(const MadeRecord& r);

// What undoing an import did: whether it was that import's to undo (its row carried the token's
// digest), and what it did with the files, at `at`.
struct Undone {
  bool ours = false;
  enum Removed { Nothing, PartialCopy, WholeCopy, PutBack } removed = Nothing;
  std::string at;  // the copy removed (WholeCopy), or where the moved folder went back (PutBack)
};
// Undoes an import as its record tells, only where its row carries the token's digest: its staging
// folder goes; a folder it moved goes back to the source the store recorded (only into the very
// folder that held it, reached through no link), a copy it placed goes (`placed`, or at a settle
// the row naming it), and then the row. Fails, keeping what it could not undo, so that the record
// stays for another try.
Result<Undone> undoImport(Core& core, const MadeRecord& r, std::optional<bool> placed);

// Why a claim on the server is refused while an import of it is under way, "" when none is. A
// record whose copy has ended is settled here first.
std::string madeUnderWay(Core& core, int64_t serverId);
// How the page is told of the imports under way ("server:cutwork" in the state "importing"; "done"
// once whole or undone): by a record of a live copy, or one that can't be settled now, whose text
// says why (`stuck`) and which an administrator may end.
std::vector<Json> importsUnderWay(Core& core);
Json importingJson(int64_t serverId, bool done = false, const std::string& stuck = {});
// The sources of copied moves a cut left set aside for removal (importer::removeMovedSource,
// records of kind importer::kMovedSource among the delete records), each acted on only beside the
// source the store recorded for its import (otherwise left, with a warn line). At start-up, alone
// on the data folder and before the import records are settled (no `undoing`): each goes where its
// import is whole (its row holds its folder, and carries no digest of a record still standing),
// goes back to its place where its import's record still stands, and stays, named in a warn line,
// where neither can be told. With `undoing`, the id of an import whose record of an ended copy is
// being settled: that import's source only, every other record left as it is. A source whose
// folder is not there now (a disk not mounted), or whose put-back failed, keeps its record for a
// later try, named in a warn line; its import's undo then fails with why, since the set-aside may
// be the only copy.
Status finishMovedSources(Core& core, std::optional<int64_t> undoing = std::nullopt);

// Which records a settle takes: those whose copies have ended (a live copy's watch); at start-up,
// alone on the data folder, also those that name no copy; and where mavol.lock proves that no copy
// on this kernel uses the data folder, also those of another PID namespace of this boot.
enum class MadeSettle { EndedCopies, Alone, AloneOnKernel };
// A record whose settle failed once, in `failed` by token, is left to a later start. A record that
// can't be settled is named in a warn line with why, once per start.
void settleMadeRecords(Core& core, MadeSettle how, std::set<std::string>* failed = nullptr);
// Start-up, after the settle: a row's digest that no record standing names goes (a whole server
// of an earlier version, which kept its token).
void clearWholeDigests(Core& core);
// An administrator ends the import of the server: its undo runs as for a copy that has ended.
// Refused where that copy is one this computer shows running.
Status endImport(Core& core, int64_t serverId);

}  // namespace mavol::app
