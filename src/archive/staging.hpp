#pragma once
// Work on a folder that must apply whole or not at all (a restore, a rollback, an install):
// everything is first written into a staging folder inside the folder (same file system, named
// with kStagingPrefix and a random tail, so archives, copies and the Files tab know it), then
// moved into place by rename.
//
// Moving in overlays: a staged folder whose target is missing moves whole, one whose target is a
// folder is merged, anything else replaces its target (an existing regular file keeps its mode).
// A link on the way to a target, or a folder where a file goes or the reverse, refuses the whole
// move before anything has changed.
//
// A move is finished or put back, whatever cuts it. What a move does is recorded in the records
// folder of the data folder (MoveRecords, move_records.hpp), never in the server folder, which
// others write: a record is made durably before its staging folder, so a staging-named folder
// without one is not ours and is left alone. Before the first rename the staged files are flushed
// to disk and the record lists the moves; each replaced entry waits in "old" until the last rename
// is flushed and the record says the move is done, then goes with the staging folder, set aside
// and removed in the background (move_records.hpp). A move that fails puts back everything moved
// before it; one cut by the end of the process is put back from its record by the next work on
// that folder or the start-up pass. Settling runs only where no other work on the folder can be
// under way (the caller's claim, or the start-up pass of the only copy); a record's lock, held by
// its Staging alone, is only asked about, never taken. What cannot be put back keeps its staging
// folder, the only copy of what was replaced, and every later work on the folder fails with
// notPutBack until it can, or until that folder is removed. A record whose folder is not there (a
// disk not mounted) stays until the folder is back.

#include <fcntl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "archive/move_records.hpp"
#include "common/files.hpp"
#include "common/result.hpp"

namespace mavol::archive {

// The gate every move passes: it admits moves until it is closed; closing waits for the moves
// already begun, until their Staging is gone, so that the end of the program never cuts one nor
// what its caller writes about it. One per program, with the records of its moves.
class MoveGate {
 public:
  // Held by a move from its first rename until its Staging is gone.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class MoveGate;
    explicit Pass(MoveGate* gate) : gate_(gate) {}
    MoveGate* gate_;
  };

  // Opens the records (MoveRecords::open).
  Status open(const std::string& recordsFolder) { return records.open(recordsFolder); }

  // A pass for a move about to begin; kStopped once the gate is closed.
  Result<Pass> enter();
  // Refuses every later move and waits until those begun have ended.
  void close();
  bool closed() const;

  MoveRecords records;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int moving_ = 0;
  bool closed_ = false;
};

class Staging {
 public:
  // Makes the staging folder in the folder rootFd (at the absolute path folder) for work of that
  // kind, with its record in gate's records, after settling what cut work left there. A cut that
  // could not be put back fails this with notPutBack.
  static Result<std::unique_ptr<Staging>> make(int rootFd, const std::string& folder, Work work,
                                               MoveGate& gate);
  // Sets the staging folder aside for removal in the background (move_records.hpp) and drops its
  // record, unless it holds what a failed put-back could not restore; then lets the gate close.
  // What it replaced is then out of the folder's way, however long its removal takes.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Its name in the folder; what it holds beside "new" is never moved (a download, say).
  const std::string& name() const { return name_; }
  // "new": what is to be moved into place, with the same relative paths.
  int newFd() const { return newFd_.get(); }

  // Moves what "new" holds into place. `links` are the links staged below "new": each must lead
  // down from its folder without passing through another link, once in place ("unsafe link in
  // archive: %s"). Once the move is done it stays done: a flush that fails after that is returned
  // beside success (the move may not outlast a power cut).
  Result<std::optional<Error>> apply(const std::vector<std::string>& links = {});

 private:
  Staging(int rootFd, Work work, MoveGate& gate)
      : root_(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)), rootFd_(root_.get()), work_(work), gate_(gate) {}
  files::Fd root_;  // its own, since it outlives the caller's (Applied)
  int rootFd_;
  Work work_;
  MoveGate& gate_;
  std::string folder_, name_;
  std::optional<MoveRecord> record_;  // its lock held for the Staging's life
  std::optional<MoveGate::Pass> pass_;
  files::Fd topFd_, newFd_, oldFd_;  // "old" keeps what a move replaced until the end
  bool keep_ = false;
};

// A move into place that is done, for its caller to report: the Staging, whose end removes what
// is left of it and lets the program's end go on, and a flush that failed once the move was done.
struct Applied {
  std::unique_ptr<Staging> staging;
  std::optional<Error> unsynced;
};

}  // namespace mavol::archive
