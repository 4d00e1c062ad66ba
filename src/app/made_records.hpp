#pragma once
// The records of work that makes a server: copy and move imports, creates.
//
// Its record in the data folder (<data>/imports, <data>/creating) is made durable before the
// server's row is committed, and carries a random token that the row's own transaction stores
// too (DB::ServerMadeBy); it goes once the work is whole. What a record acts on after a cut is
// only what that work made: nothing where the row lacks its token (an id a rolled-back insert gave
// back may be another server's by now), and only the names the work derives for its id in the
// servers folder ("<id>-<slug>", ".import-<id>"), through no link, never another listed server's
// folder. The record names the copy doing the work: a record of a copy that has ended is settled
// by whichever live copy finds it, and while an import's record stands its server refuses every
// claim, so that nothing uses a server a later start would undo.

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
  // the folder holding it (files::identityText), by which the undo knows a folder renamed away.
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

// What undoing an import did: whether it was that import's to undo (its row carried the token),
// and whether a moved folder went back.
struct Undone {
  bool ours = false;
  bool putBack = false;
};
// Undoes an import as its record tells: its staging folder goes; where its row carries the token,
// a folder it moved goes back to where it was (only into the very folder that held it, reached
// through no link), a copy it placed goes (`placed`, or at a settle the row naming it), and then
// the row. Fails, keeping what it could not undo, so that the record stays for another try.
Result<Undone> undoImport(Core& core, const MadeRecord& r, std::optional<bool> placed);

// Why a claim on the server is refused while an import of it is under way, "" when none is. A
// record whose copy has ended is settled here first.
std::string madeUnderWay(Core& core, int64_t serverId);
// The servers whose imports are under way, by a record of a live copy, and how the page is told
// of one ("server:cutwork" in the state "importing"; "done" once whole or undone).
std::vector<int64_t> importsUnderWay(Core& core);
Json importingJson(int64_t serverId, bool done = false);
// The sources of copied moves a cut left set aside for removal (importer::removeMovedSource,
// records of kind importer::kMovedSource among the delete records). At start-up, alone on the data
// folder and before the import records are settled (no `undoing`): each goes where its import is
// whole (its record gone, its row holding its folder), goes back to its place where its import's
// record still stands, and stays, named in a warn line, where neither can be told. With `undoing`,
// the id of an import whose record of an ended copy is being settled: that import's source only
// goes back, every other record left as it is. A source whose folder is not there now (a disk not
// mounted) keeps its record for a later start, named in a warn line; false then, and the undo of
// its import waits for it too, since the copy may be the only one that can be reached.
bool finishMovedSources(Core& core, std::optional<int64_t> undoing = std::nullopt);
// Settles the records whose copies have ended; `alone` (the start-up pass) also those that name no
// copy. A record whose settle failed once, in `failed` by token, is left to a later start.
void settleMadeRecords(Core& core, bool alone, std::set<std::string>* failed = nullptr);

}  // namespace mavol::app
