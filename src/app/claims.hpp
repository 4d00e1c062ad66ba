#pragma once
// The claims on server folders that work must hold, shared between the copies of the program on
// one data folder; and the table of every lock of the program.
//
// Every lock of the program, one row each. Files are in the data folder. "OFD" locks are open file
// description locks (files::FileLock), which the kernel drops when their holder dies; whether a
// holder lives is told by asking (files::lockedByOther), never by trying to take a lock that a
// live holder may hold only briefly.
//
// copies/<pid>-<start>-<boot>-<tag>.n<pid namespace>.m<machine id>.x<program>.copy, or .lone for
// a copy whose locks are refused (earlier copies' names end at the tag)
//   kind    a record, created O_EXCL, named by its copy's process stamp (common/process_stamp.hpp)
//           and giving its host name inside (DataFolderLocks::announce); no lock: the name proves
//           a live copy
//   holder  every copy, whether its locks work or not
//   when    from start-up (after mavol.lock is tried, before the start-up pass) until its last work
//           has ended: a closing copy whose tasks outlast their grace (a put-back) keeps it, and
//           it goes with the process; a refused copy removes it at once
//   wait    none; made before the others are read, so of two copies starting at once at least
//           one sees the other (both may, and then both refuse)
//   order   first of all, beside mavol.lock
//   dead    its stamp no longer lives (another boot of this computer, the pid gone or taken by a
//           later process, or one that runs another program): the next copy that reads removes
//           it; no live process owns the name, so no two take-overs race. A record of another PID
//           namespace or another computer can't be told dead: it stands until the user takes over
//           from it in a refused copy (DataFolderLocks::takeOver), whose next start then runs
//   hung    counts as live: a copy whose locks are refused does not run beside it, nor does
//           one whose locks work beside a live .lone, nor any copy beside one of another computer
// mavol.lock
//   kind    OFD, shared and exclusive
//   holder  every copy whose locks work, shared; exclusive by one for its start-up pass. Locks of
//           another computer do not meet these: the copies' records keep such copies apart
//   when    tried exclusive at start-up: had, no other such copy lives on this computer and the
//           pass (statuses, unfinished archives and imports, cut moves to put back, which then
//           run in the background under their claims) runs under it, then it turns shared for
//           the copy's life, until its last work has ended as for its record; a copy refused by
//           the records lets go of it at once
//   wait    share() waits while another copy holds it exclusive for its pass
//   order   first, before anything else at start-up
//   dead    dropped; the others go on
//   hung    in its pass, the others' start-up waits at share while it hangs
// duties.lock
//   kind    OFD, exclusive
//   holder  the one copy that runs the background duties (schedules, game updates, watchers)
//   when    from the first tick that finds it free until that copy leaves them or dies
//   wait    none: tried at each tick
//   order   on its own, with nothing else held
//   dead    dropped; another copy takes the duties at its next tick
//   hung    keeps the duties: no other copy runs them twice
// DataFolderLocks' mutex (in the process)
//   holder  a thread trying, sharing or letting go of the data folder's locks, reading or taking
//           over from the copies' records, or asking whether this copy runs the duties
//   when    for that step: a few system calls on the data folder (no fsync but a take-over's)
//   wait    blocks, briefly
//   order   on its own: nothing else is taken under it
// The process stamp's /proc mutex (in the process)
//   holder  a thread naming a file of /proc to read a process stamp (this copy's, a record's
//           owner's), or a test pointing them at another /proc (procs::setProcRoot)
//   when    for a copy of that folder's name
//   wait    blocks, briefly
//   order   nothing is taken under it
// The made records' own-stamp mutex (in the process)
//   holder  a thread writing a record of work that makes a server (an import's, a create's) or
//           telling whether one is this copy's, for this copy's process stamp
//   when    for that look: read once per process, and again in a child made by fork
//   wait    blocks, briefly: a few reads of /proc
//   order   on its own but for the process stamp's /proc mutex, taken under it
// ServerClaims' mutex (in the process)
//   holder  a thread taking, releasing or looking at claims
//   when    for that step
//   wait    blocks, briefly: nothing inside waits unbounded
//   order   before claims.lock
// Imports' import mutex (in the process)
//   holder  an import, from its scan until its record holds its folder; a copy or move lets it
//           go for its transfer, its source kept in flight meanwhile
//   when    for that part of the import, which includes its claims: one of them may wait for a
//           put-back it began (CutWork::claimWait, 1 s) before it is refused
//   wait    blocks: a second import waits for the first one's scan and claims
//   order   before the claims and the store
// Imports' settle mutex (in the process)
//   holder  the watch that settles the import and create records of copies that have ended
//   when    for one settle of them, its claims and store writes included
//   wait    blocks: one such settle at a time in this copy
//   order   before the claims and the store
// CutWork's mutex (in the process)
//   holder  a thread reading or changing what is being put back (entries shown to the page) and
//           the start-up pass's state
//   when    for that step; a claim waiting for a put-back waits on its condition, not holding it
//   wait    blocks, briefly
//   order   after the claims; only the page's event queue is taken under it (what is told of the
//           other copies' cut work keeps its order against this copy's own that way)
// MoveRecords' busy set (in the process)
//   holder  a settle, on the records it puts back (MoveRecords::take)
//   when    for that settle; a settle of other records goes on beside it
//   wait    a settle that finds one of its records in another's waits until that one ends
//   order   under the settle's claim
// claims.lock
//   kind    OFD, exclusive
//   holder  a copy reading the other copies' claim files and adding its own, a step that must
//           be one; or asking which servers run elsewhere
//   when    for those few system calls
//   wait    retried for a few seconds at most (share's `wait`), then the claim is refused, and
//           "runs elsewhere" answers "unknown", which its callers refuse
//   order   inside the claims mutex; the one exception is share(), which tries it once, without
//           waiting, before the mutex, at start-up while no claim exists
//   dead    dropped; nothing left
//   hung    refuses the others' claims, and the work that asks where a server runs, until it ends
// claims/<copy>-<n>.claim
//   kind    OFD, exclusive, on a file that says the server, the kind of work and the folder
//   holder  the copy that holds the claim
//   when    for as long as it holds it
//   wait    none: taken as the file is made, under claims.lock
//   order   under claims.lock
//   dead    dropped; the file is removed by the next reader, under claims.lock
//   hung    its claim holds: the work it meets is refused until it ends
// moves/<id>.lock, beside its record moves/<id>.move
//   kind    OFD, exclusive
//   holder  a Staging (archive/staging.hpp) for its whole life, taken under the name
//           <id>.locking before the record is written
//   when    a restore, rollback or install moving files into place; Staging::make first settles
//           the folder's earlier cut work itself, under the caller's Restore or Install claim,
//           which meets no other work, as a Settle claim does
//   wait    none; only asked about, by settles, which run under a claim that meets nothing (or in
//           the start-up pass, alone)
//   order   after the claim on the folder
//   dead    dropped; its cut work is put back by the next claim on that folder (a Settle claim,
//           Staging::make) or the start-up pass
//   hung    its record is a live one's: settles leave it
// the store: mavol.db, with its -wal and -shm (SQLite, WAL)
//   kind    SQLite's own locks (POSIX record locks on those files), and the handle's mutex in the
//           process
//   holder  each statement and transaction, in every copy
//   when    for that statement or transaction; taken while claims are held (work records what it
//           did under its claim), never the other way round. A few transactions hold the write
//           lock (BEGIN IMMEDIATE) across fsyncs of their own: a create makes and syncs its folder
//           and an import or create syncs its record inside the transaction that commits its row
//   wait    busy_timeout: up to 5 s while another copy writes, then the statement fails
//   order   innermost: nothing is taken while it is held
//   dead    dropped by the kernel; the next opener recovers the WAL
//   hung    a writer holding a transaction makes the others' writes fail after the busy wait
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
// What work refused because its server runs in another copy says, and what a rename says there.
inline constexpr std::string_view kRunsElsewhereStopFirst = "this server runs in another Mavol window: stop it there first";
// What "runs elsewhere" says when it cannot tell: work that depends on it is refused.
inline constexpr std::string_view kClaimsLockHung = "another Mavol window holds claims.lock too long; try again";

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
    // Whether that work is another copy's.
    bool elsewhere() const { return elsewhere_; }

   private:
    friend class ServerClaims;
    Claim(ServerClaims* owner, uint64_t token, Kind held) : owner_(owner), token_(token), held_(held) {}
    ServerClaims* owner_ = nullptr;
    uint64_t token_ = 0;
    Kind held_ = Kind::Start;
    Kind wanted_ = Kind::Start;  // for a refusal: the work that was refused
    bool elsewhere_ = false;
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
  // could not be shared with it, or this copy may not run beside it.
  void refuseAll(std::string why);
  // That text; "" while claims are granted.
  std::string refusedAll();

  // The claim on the server with the folder its record names (the caller read the record). A
  // settle names the work it puts back ("restore", "rollback", "install") for refusals to say.
  // With `as`, the claim is held as that server's work on its folder (a settle of cut work that
  // another server's folder holds), and meets what either folder meets; refusals still speak to
  // `server`. Work asks through Core::claimServer, which puts cut work back first, or through
  // one of the claims below; this is theirs.
  Claim take(const database::Server& server, Kind kind, std::string_view work = {},
             const database::Server* as = nullptr);
  // A started server's, held from its start claim until its process exits, for the other copies.
  Claim running(const database::Server& server) { return take(server, Kind::Running); }
  // A put-back's of the cut `work` in the server's folder, held as `as`'s where that one's folder
  // holds the cut work.
  Claim settle(const database::Server& server, std::string_view work, const database::Server* as = nullptr) {
    return take(server, Kind::Settle, work, as);
  }
  // A look whether a start could begin: granted only while no copy starts or runs the server, and
  // held while what it found is acted on.
  Claim probeStart(const database::Server& server) { return take(server, Kind::Start); }
  // The settle of a record of work that made a server (an import's, a create's), on a stand-in
  // for that server under an id no server has: it meets only another settle of that record.
  Claim recordSettle(const database::Server& standIn) { return take(standIn, Kind::Delete); }
  // Waits until no backup or snapshot holds any server, or until the time is up; false then.
  bool waitForReaders(std::chrono::milliseconds limit);
  // Whether another copy of the program runs the server. Unknown (claims.lock held too long by a
  // hung copy, the claims folder unreadable) is an error, never "no": its callers refuse.
  Result<bool> runsElsewhere(int64_t serverId);
  // The servers that the other copies of the program hold claims of `kind` on (by the server each
  // is held as): Running, the servers they run; Settle, those whose cut work they put back. None
  // while the claims are not shared. Fails as runsElsewhere does.
  Result<std::vector<int64_t>> heldElsewhere(Kind kind);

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

}  // namespace mavol::app
