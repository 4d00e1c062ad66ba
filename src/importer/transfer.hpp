#pragma once
// Copying or moving a whole server folder into place. Only folders and regular files are copied
// (pipes, sockets and devices are counted and left out), with their permission bits and
// modification times. A move renames when it can; when it must copy instead, its symbolic links
// come along as they are and everything is on disk before the source may go.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"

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
// (the partial copy removed). The source of a move that copied is left for removeSource.
Result<Transfer> transferFolder(const std::string& source, const std::string& target, bool move,
                                const TransferHooks& hooks = {});

// Removes the source of a move that copied: first renamed aside in one step, so at every moment
// the source is either whole at its place or gone (with the copy whole at the target).
Status removeSource(const std::string& source);

// What a copy of a folder must hold: every folder and regular file below it (what a copy copies:
// no links, pipes, sockets or devices, nor names of Mavol's cut work), each file with its size.
struct PlanEntry {
  std::string rel;  // "/"-separated, below the folder
  bool dir = false;
  int64_t size = 0;  // files only
};
using Plan = std::vector<PlanEntry>;
Result<Plan> planCopy(const std::string& source);
// Whether the copy holds every entry of the plan as it should: "<path> is missing from the copy",
// "<path> is not a folder in the copy", "<path> holds N of M bytes in the copy".
Status checkCopy(const std::string& copy, const Plan& plan, const std::string& shown);

// Total bytes below the folder without following links (a link counts its own size), or -1 once
// more than `limit` entries (the folder included) have been visited.
int64_t importDirSize(const std::string& folder, int64_t limit);

// Removes a whole folder, never following a symlink.
Status removeFolder(const std::string& folder);

}  // namespace mavol::importer
