#pragma once
// The claims on server folders that work must hold, shared between the copies of the program on
// one data folder, and the data folder's own locks.
//
// Every lock of the program, in the data folder. All are open file description locks
// (files::FileLock), which the kernel drops when their holder dies; whether a holder lives is
// told one way, by asking (files::lockedByOther), never by trying to take a lock that a live
// holder may hold only briefly.
//   mavol.lock   Each copy holds it shared for its life. At start-up a copy tries it exclusive:
//                had, no other copy lives and the start-up pass (statuses, unfinished archives,
//                cut moves) runs under it, then it turns shared. A copy that dies or hangs in its
//                pass holds the others' start-up at `share` only while it lives or hangs.
//   duties.lock  Held exclusive by the one copy that runs the background duties, from the first
//                tick that finds it free until that copy leaves them or dies; a hung holder keeps
//                the duties (no other copy runs them twice).
//   claims.lock  Held exclusive by a copy only while it reads the other copies' claim files and
//                adds its own, a step that must be one; taken after the copy's claims mutex, and
//                waited for a few seconds at most, then the claim is refused. A dead holder leaves
//                nothing; a hung one refuses the others' claims until it ends.
//   claims/<copy>-<n>.claim
//                One a claim, exclusive by the copy that holds the claim, for as long as it holds
//                it; it says the server, the kind of work and the folder. One whose lock nobody
//                holds is a dead copy's: removed by the next reader, under claims.lock.
//   moves/<id>.lock
//                Exclusive by a Staging (archive/staging.hpp) for its whole life, taken under the
//                name <id>.locking before the record <id>.move is written; only asked about by
//                settles, which run under a Settle claim (or in the start-up pass, alone). A dead
//                holder leaves cut work for the next claim on that folder to settle.
// Order: mavol.lock before anything else at start-up; a claim is taken (claims.lock inside the
// claims mutex) before a Staging's lock; duties.lock on its own. No lock waits while another of
// these is held, except claims.lock, within its bound.
//
// "Sharing" means three things here: mavol.lock held shared (copies living side by side), claims
// shared (seen by every copy through claim files), and work that may join other work on a folder
// (mayJoin: readers meet readers).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "common/files.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

// Who holds a server's folder for work that must not overlap. Writers change the folder or the
// record: a start under way (its pre-start work writes into the folder), an install of its game
// files, a restore of a backup or snapshot, a deletion, a move import of the folder. Readers take
// the folder whole: a backup, a snapshot, a copy import. A writer excludes every other writer and
// every reader, except that a reader already under way lets a start begin (a running server may
// be backed up); readers meet one another freely. A change of a few files (the Files tab, a mod,
// a settings write) excludes and is excluded only by the writers that replace or remove the
// folder: a restore, an install, a deletion, a move import. All of this holds for the server
// itself and for every server whose folder is the same, lies inside or holds its folder. What
// comes second is refused at once; nothing waits for a claim.
//
// Once shared, the claims of every copy of the program on the data folder meet one another by
// these same rules. A server that runs is held too, from its start until its process exits, by the
// copy that runs it, for the other copies: that meets what a running server meets (a backup, a
// snapshot, a change, a copy import) and refuses the rest as a running server does. Within the
// copy that runs it the process manager tells.
class ServerClaims {
 public:
  // Settle: cut work on the folder being put back before other work goes ahead (Core::claimServer).
  enum class Kind { Start, Install, Restore, Delete, Backup, Snapshot, Change, ImportCopy, ImportMove, Running, Settle };

  // Held until destroyed; empty (false) when the server was held by work it may not meet.
  class Claim {
   public:
    Claim(Claim&& o) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    explicit operator bool() const { return owner_ != nullptr; }
    // Why this claim was refused: the work in the way, naming the other server when that work is
    // on an overlapping one; `duringStart` when a start of this server holds it (what that means
    // depends on what the caller wanted to do; "" gives the plain text). The server running holds
    // it the same way.
    std::string refusal(std::string_view duringStart = {}) const;
    // What holds the server: for a refused claim, the work in the way.
    Kind heldBy() const { return held_; }
    // Whether that work is on another server, whose folder overlaps this one's.
    bool byOtherServer() const { return how_ != files::FolderOverlap::None; }

   private:
    friend class ServerClaims;
    Claim(ServerClaims* owner, uint64_t token, Kind held) : owner_(owner), token_(token), held_(held) {}
    ServerClaims* owner_ = nullptr;
    uint64_t token_ = 0;
    Kind held_ = Kind::Start;
    // For a refusal by work on another server: its name and how its folder stands to this one.
    std::string otherName_;
    std::string work_;  // for a refusal by a settle: the work it puts back
    files::FolderOverlap how_ = files::FolderOverlap::None;
    // For a refusal by another copy's claim that could not be read, or by a failure to share the
    // claim: the text.
    std::string text_;
  };

  ServerClaims();
  // From here on claims are shared with the other copies of the program on the data folder: each
  // is a file in <dataDir>/claims locked by the copy that holds it (so a copy that dies holds
  // nothing), and <dataDir>/claims.lock makes looking at them and adding one a single step,
  // waited for no longer than `wait`. A non-folder at the claims folder's name is replaced, never
  // followed. Fails, leaving claims held in this copy only, where the locks can't be had
  // (ErrorKind::Unsupported where the file system refuses them).
  Status share(const std::string& dataDir, std::chrono::milliseconds wait = std::chrono::seconds(3));
  // Refuses every claim from here on with `why`: another copy uses the data folder and the claims
  // could not be shared with it.
  void refuseAll(std::string why);

  // The claim on the server with the folder its record names (the caller read the record). A
  // settle names the work it puts back ("restore", "rollback", "install") for refusals to say.
  // With `as`, the claim is held as that server's work on its folder (a settle of cut work that
  // another server's folder holds), and meets what either folder meets; refusals still speak to
  // `server`.
  Claim take(const database::Server& server, Kind kind, std::string_view work = {},
             const database::Server* as = nullptr);
  // Waits until no backup or snapshot holds any server, or until the time is up; false then.
  bool waitForReaders(std::chrono::milliseconds limit);
  // Whether another copy of the program runs the server.
  bool runsElsewhere(int64_t serverId);
  // The servers the other copies of the program run; none while the claims are not shared.
  std::vector<int64_t> runningElsewhere();

  // How another server's folder stands to this server's, as refusals say it.
  static std::string_view folderHow(files::FolderOverlap how);

 private:
  struct Held {
    uint64_t token;
    int64_t serverId;
    std::string name;
    files::FolderChain chain;
    Kind kind;
    std::string work;      // a settle's
    files::FileLock file;  // its claim file, once shared
    bool known = true;     // false for another copy's claim file that could not be read
  };
  void release(uint64_t token);
  // Under mu_ and claims.lock: the claims of the other copies; the files of dead ones are removed.
  Result<std::vector<Held>> othersLocked();
  // Under mu_ and claims.lock: this claim's file, locked.
  Result<files::FileLock> writeLocked(const Held& h);
  std::mutex mu_;  // guards held_, next_, readers_ and the shared files
  std::condition_variable readersGone_;
  std::vector<Held> held_;
  uint64_t next_ = 1;
  int readers_ = 0;
  std::string instance_;     // names this copy's claim files
  std::string dir_;          // <dataDir>/claims once shared, else ""
  std::chrono::milliseconds wait_{0};  // for claims.lock
  std::string refuseAll_;              // every claim is refused with it, when set
  // Under mu_: claims.lock held (true), or the wait for it over (false).
  Result<bool> lockScan();
  files::FileLock scanLock_;  // claims.lock
};

// The data folder's own locks, mavol.lock and duties.lock (see the comment on locks above).
class DataFolderLocks {
 public:
  // How this copy stands at start-up: the only one (the start-up pass may run), beside another
  // copy, or on a file system that refuses locks, where it is the only copy too.
  enum class Copies { Alone, Others, Unlockable };
  // Opens mavol.lock and tries it exclusive.
  Result<Copies> openFolderLock(const std::string& dataDir);
  // mavol.lock turns shared for the rest of this copy's life; while another copy holds it
  // exclusive for its start-up pass, this waits.
  Status shareFolderLock();
  // Opens duties.lock; the first tick that finds it free takes it.
  Status openDuties(const std::string& dataDir);
  // Whether this copy runs the duties: it holds duties.lock, or takes it now without waiting (the
  // copy that held it has ended). Without a duties.lock (never opened, or a file system that
  // refuses locks) this copy is the only one and runs them.
  bool holdOrTakeDuties();
  // From here on this copy runs no duties: it leaves them, or could not share with the others.
  void leaveDuties();
  // Lets go of every lock (shutdown).
  void release();

 private:
  std::mutex mu_;  // guards all below
  files::FileLock folder_, duties_;
  bool dutiesHeld_ = false;
  bool dutiesLeft_ = false;
};

}  // namespace mavol::app
