#pragma once
// Copying or moving a whole server folder into place. Only folders and regular files are copied
// (pipes, sockets and devices are counted and left out), with their permission bits and
// modification times. A move renames when it can; when it must copy instead, its symbolic links
// come along as they are and everything is on disk before the source may go.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/setaside.hpp"

namespace mavol::importer {

struct TransferHooks {
  // Called with the number of files copied so far at every 500th.
  std::function<void(int64_t files)> progress;
  // Stands in for rename(2) (tests make it fail as across file systems).
  std::function<int(const char* from, const char* to)> rename;
  // Where a copy is made instead of the target, on the target's file system: the caller renames
  // it into place once it is ready for it, so a copy cut short never stands at the target.
  std::string staging;
};

struct Transfer {
  bool renamed = false;  // a move done by one rename
  int64_t files = 0;     // regular files copied
  int64_t special = 0;   // pipes, sockets and devices left out
};

// "the destination %s already exists", "can't copy a folder into itself", or "copy failed: ..."
// (the partial copy removed). The source of a move that copied is left for removeMovedSource.
Result<Transfer> transferFolder(const std::string& source, const std::string& target, bool move,
                                const TransferHooks& hooks = {});

// What a copy of a folder must hold: every folder and regular file below it (what a copy copies:
// no pipes, sockets or devices, nor names of Mavol's cut work), each file with its size, and with
// `links` (a move's copy) its symbolic links too. Each file and link also carries what tells that
// it was written since: its inode, modification and change times.
struct PlanEntry {
  std::string rel;  // "/"-separated, below the folder
  bool dir = false;
  bool link = false;
  int64_t size = 0;  // files and links
  ino_t ino = 0;
  timespec mtime{}, ctime{};
};
using Plan = std::vector<PlanEntry>;
Result<Plan> planCopy(const std::string& source, bool links = false);
// Whether the copy holds every entry of the plan as it should: "<path> is missing from the copy",
// "<path> is not a folder in the copy", "<path> holds N of M bytes in the copy".
Status checkCopy(const std::string& copy, const Plan& plan, const std::string& shown);
// How the folder dirFd (shown as `shown`) differs from the plan taken of it, planned again the same
// way: "<rel> is new", "<rel> changed" (its size, times or inode), "<rel> is gone"; "" when in nothing.
Result<std::string> changedSince(int dirFd, const Plan& plan, bool links, const std::string& shown);

// The kind of the set-aside record (common/setaside.hpp) of a moved source on its way out.
inline constexpr std::string_view kMovedSource = "moved";

// Removes the source of a move that copied (planned with links before the copy), so that nothing
// written to it meanwhile is lost. Under a record in `records` naming it (kind "moved", the new
// server's id) the source is set aside beside its place in one step, out of reach of writers by
// path, and planned again through a descriptor held on it. Only where it is as planned does `whole`
// run, making the import whole and durable; the set-aside then goes (what a cut leaves of it is
// finished by finishMovedSources). A source that changed is put back and `whole` never runs: "files
// in <source> changed while Mavol copied them (<what>), so Mavol kept that folder as it is and
// removed nothing from it: import it again once nothing writes to it". Where it cannot be set aside
// it is compared where it stands, `whole` runs, and `left` tells why the source stays. Every other
// failure is whole's, the source put back.
Status removeMovedSource(files::SetAsides& records, int64_t id, const std::string& source, const Plan& plan,
                         const std::function<Status()>& whole, std::optional<Error>& left);

// What the copy of a moved source set aside is, as its import tells at the next start.
enum class MovedCopy {
  Whole,       // the import ended whole: the source goes
  Unfinished,  // the import is to be undone: the source goes back to its place
  Unknown,     // neither can be told: the source stays set aside
  Foreign,     // the record names no source of that import's: it acts on nothing
};
struct MovedSourceEnd {
  // Waits: its folder is not there now (a disk not mounted); the record stays for a later start.
  // Kept: its put-back failed (`why`); the record stays for a later try.
  enum How { Removed, PutBack, Left, Waits, Kept } how = Left;
  int64_t id = 0;
  std::string source, aside;  // full paths
  std::string why;            // Left, Kept: why it stays
};
// Start-up: what cuts left of moved sources on their way out, each as its record names it and
// nothing else. `copyOf` tells the import's state by the record's server id (nullopt: not now, the
// record is kept as it is, touched in no way) from the record as read.
std::vector<MovedSourceEnd> finishMovedSources(
    const files::SetAsides& records, const std::function<std::optional<MovedCopy>(const files::SetAside&)>& copyOf);

// Total bytes below the folder without following links (a link counts its own size), or -1 once
// more than `limit` entries (the folder included) have been visited.
int64_t importDirSize(const std::string& folder, int64_t limit);

// Removes a whole folder, never following a symlink.
Status removeFolder(const std::string& folder);

}  // namespace mavol::importer
