#pragma once
// Work on a folder that must apply whole or not at all (a restore, an install): everything is
// first written into a staging folder inside the folder (same file system, named with
// kStagingPrefix and a random tail, so archives, copies and the start-up sweep know it), then
// moved into place by rename; a move that fails puts back everything moved before it.
//
// Moving in overlays: a staged folder whose target is missing moves whole, one whose target is a
// folder is merged, anything else replaces its target (an existing regular file keeps its mode).
// A link on the way to a target, or a folder where a file goes or the reverse, refuses the whole
// move before anything has changed.

#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace mavol::archive {

class Staging {
 public:
  // Makes the staging folder in the folder rootFd, which must outlive it. A crash's leftovers go
  // first: only one piece of work writes a folder at a time.
  static Result<std::unique_ptr<Staging>> make(int rootFd);
  // Removes the staging folders that work cut short left in the folder rootFd, never following
  // a link. Only for a folder no work is writing into.
  static void removeLeft(int rootFd);
  // Removes the staging folder with everything in it, never following a link.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Its name in the folder; what it holds beside "new" is never moved (a download, say).
  const std::string& name() const { return name_; }
  // "new": what is to be moved into place, with the same relative paths.
  int newFd() const { return newFd_.get(); }

  // Moves what "new" holds into place. `links` are the links staged below "new": each must lead
  // down from its folder without passing through another link, once in place ("unsafe link in
  // archive: %s").
  Status apply(const std::vector<std::string>& links = {});

 private:
  explicit Staging(int rootFd) : rootFd_(rootFd) {}
  int rootFd_;
  std::string name_;
  files::Fd newFd_, oldFd_;  // "old" keeps what a move replaced until the end
};

// The same for the folder at path (start-up, before any work runs).
void removeLeftStaging(const std::string& folder);

}  // namespace mavol::archive
