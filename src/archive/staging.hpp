#pragma once
// Work on a folder that must apply whole or not at all (a restore, a rollback, an install):
// everything is first written into a staging folder inside the folder (same file system, named
// with kStagingPrefix and a random tail, so archives, copies and the start-up pass know it), then
// moved into place by rename.
//
// Moving in overlays: a staged folder whose target is missing moves whole, one whose target is a
// folder is merged, anything else replaces its target (an existing regular file keeps its mode).
// A link on the way to a target, or a folder where a file goes or the reverse, refuses the whole
// move before anything has changed.
//
// A move is finished or put back, whatever cuts it. Before the first rename the staged files are
// flushed to disk and the plan of the move is written, durably, into the staging folder (its
// journal); each replaced entry waits in "old" until the last rename is flushed too, and only then
// does the journal go. A move that fails puts back everything moved before it; one cut by the end
// of the process is put back from its journal by the next work on that folder or the start-up
// pass (settleLeft). What cannot be put back keeps its staging folder, the only copy of what was
// replaced, and every later work on the folder fails with that error until it can.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace mavol::archive {

// What a staging folder is for, kept in its journal so that a cut one can be named.
enum class Work { Restore, Rollback, Install };

// What settling a staging folder that a cut left did.
struct Settled {
  Work work = Work::Restore;
  Status outcome;  // put back; or the error, with the staging folder kept
};

// The error of new work on a folder whose cut work could not be put back: "an earlier restore was
// cut short and its files could not be put back: %s" ("rollback", "install").
Error notPutBack(const Settled& s);

// Admits moves into place until it is closed; closing waits for the moves already begun, which
// are renames only, so that the end of the program never cuts one. One per program.
class MoveGate {
 public:
  // Held by a move while it runs.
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

  // A pass for a move about to begin; kStopped once the gate is closed.
  Result<Pass> enter();
  // Refuses every later move and waits until those begun have ended.
  void close();
  bool closed() const;

  // Told of the cut work that new work on a folder settled first (rootFd is that folder).
  std::function<void(int rootFd, const Settled&)> onSettled;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int moving_ = 0;
  bool closed_ = false;
};

class Staging {
 public:
  // Makes the staging folder in the folder rootFd, which must outlive it, for work of that kind;
  // its moves pass through gate when one is given (and must, in the program). What cut work left
  // in the folder is settled first (reported to the gate), since only one piece of work writes a
  // folder at a time: a cut that could not be put back fails this with notPutBack.
  static Result<std::unique_ptr<Staging>> make(int rootFd, Work work, MoveGate* gate = nullptr);
  // Removes the staging folder with everything in it, never following a link, unless it holds
  // what a failed put-back could not restore.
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
  Staging(int rootFd, Work work, MoveGate* gate) : rootFd_(rootFd), work_(work), gate_(gate) {}
  int rootFd_;
  Work work_;
  MoveGate* gate_;
  std::string name_;
  files::Fd topFd_, newFd_, oldFd_;  // "old" keeps what a move replaced until the end
  bool keep_ = false;
};

// Settles the staging folders that work cut short left in the folder rootFd, never following a
// link: one cut during its move is put back as the folder was before it, one cut before is
// removed. Returns what was put back or could not be. Only for a folder no work is writing into.
std::vector<Settled> settleLeft(int rootFd);
// The same for the folder at path (the start-up pass).
std::vector<Settled> settleLeftStaging(const std::string& folder);

// Called with the number of renames made so far, once the journal is written and after each
// rename of a move into place (tests stop a move there); nullptr for none.
using MoveHook = void (*)(size_t renamesDone);
void setMoveHook(MoveHook hook);

}  // namespace mavol::archive
