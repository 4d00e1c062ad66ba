#pragma once
// The records of moves into place (staging.hpp), in a folder of the data folder, never in the
// server folder, which others write. Each work into place has one: "<id>.lock", held by its
// Staging for its whole life and never renamed, so that no rewrite of the record drops the lock,
// and "<id>.move", rewritten whole at each change of state. A record is durable before its staging
// folder exists, so a staging-named folder that no record names is not ours and is left alone.
//
// A record knows its folder by what survives a reboot: the file system's id and the folder's
// inode, and the staging folder with its random name once it exists. The device number decides
// nothing, since disks can be numbered anew at any boot. A record whose folder is not at its path
// (a disk not mounted: nothing there, or a bare mount point) waits for the folder; its work there
// is put back once the folder is back.
//
// What a work leaves once it has ended (its staging folder, holding what the move replaced, or
// what a put-back took out again) is renamed aside in its folder to a name of the program's own,
// with a record among the deletes' (common/setaside.hpp, in the folder "deleting" beside the
// records folder), before the record of the work goes; it is then removed in the background, after
// the work has answered and outside its claim. The next start finishes the removals a cut left,
// only where such a record names them, in the folder the caller opens for it; one whose folder was
// away then is finished once that folder is back.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/records_folder.hpp"
#include "common/result.hpp"
#include "common/setaside.hpp"

namespace mavol::archive {

// What a staging folder is for, kept in its record so that a cut one can be named.
enum class Work { Restore, Rollback, Install };

// "restore", "rollback", "install": how texts name the work.
std::string_view workName(Work w);

// How a work stood when a cut ended it: its moves under way, before its first rename, or ended
// already (every file in place, or put back), with only its staging folder left to go; Ended when
// that folder was gone already, so that which of the two is not known.
enum class Stood { Moving, NotBegun, InPlace, PutBack, Ended };

// What settling work that a cut left did.
struct Settled {
  Work work = Work::Restore;
  std::string folder;  // the folder it wrote, absolute, as its record names it
  Status outcome;      // put back; or the error, with the staging folder kept
  std::string kept;    // not put back: the staging folder kept, absolute
  // The folder is not at its path, or another folder is there now: nothing was done and the
  // record stays (outcome holds the failure).
  bool unreached = false;
  // The folder is there and its staging folder is gone (removed by hand, or a cut came before it
  // was made or after it was removed): there was nothing to put back, and the record went.
  bool nothingLeft = false;
  // How the work stood when it was cut.
  Stood stood = Stood::Moving;
};

// The error of new work on a folder whose cut work could not be put back: "an earlier restore was
// cut short and its files could not be put back: %s. The files it replaced are in "%s": put them
// back or remove that folder, then try again" ("rollback", "install"); for a folder not reached,
// "an earlier restore was cut short and its folder "%s" is not there now: mount the disk, or put
// the folder back, then try again".
Error notPutBack(const Settled& s);

// How far a settle has come: moves put back so far of all it has to put back. Work that needs no
// put-back, or cannot have one now, counts as come, so that the last call has done == total.
using SettleProgress = std::function<void(size_t done, size_t total)>;

// One rename of a work into place, as its record lists it: the path below the folder, and whether
// what stood there waits in the staging folder's "old" under the move's position.
struct Move {
  std::string rel;
  bool replaces = false;
};

// Puts back the moves, last first, from whatever point they were cut at, between the folder
// rootFd and its staging folder's "new" (fresh) and "old"; every rename is made beneath its
// folder, and a link on the way is never passed. It can be cut and run again. Returns the first
// error; the moves after it are put back all the same. movedBack is called once a move.
Status putBack(int rootFd, int fresh, int old, const std::vector<Move>& moves,
               const std::function<void()>& movedBack = {});

// Called with the number of renames made so far, once the record lists the moves and after each
// rename of a move into place, and after each rename of a put-back (tests stop one there);
// nullptr for none.
using MoveHook = void (*)(size_t renamesDone);
void setMoveHook(MoveHook hook);
// Tells the hook, if one is set: for the renames of moves and of put-backs.
void reachedRenames(size_t renamesDone);

// Called in the background once a tree is set aside for removal and its work has gone on, before
// the removal (tests hold it there); nullptr for none.
using RemovalHook = void (*)();
void setRemovalHook(RemovalHook hook);

// Runs a job in the background, or drops it unrun when the program is ending.
using Background = std::function<void(std::function<void()> job)>;

// What a record says of its work: made (no rename yet), moving (the moves may be under way) and
// done (every move is in place, or put back).
enum class MoveState { Made, Moving, Done };

// The record of one work into place, as its Staging holds it: the lock is held until this goes.
class MoveRecord {
 public:
  MoveRecord(MoveRecord&&) noexcept = default;
  MoveRecord& operator=(MoveRecord&&) noexcept = default;

  // The staging folder's name in the folder: the staging prefix and the record's random id.
  const std::string& staging() const { return staging_; }
  // Rewrites the record whole, durably. With `unsynced` given, a folder sync that fails once the
  // record has its name does not fail the write: its error is left there instead.
  Status write(MoveState state, const std::vector<Move>& moves = {}, std::optional<Error>* unsynced = nullptr);
  // Removes the record, then its lock file; the lock itself is let go when this goes.
  void remove();
  // The same, failing where the record cannot be removed; the records folder is synced.
  Status drop();
  // Its random id, which names its files.
  const std::string& id() const { return id_; }

 private:
  friend class MoveRecords;
  MoveRecord() = default;
  const files::RecordsFolder* folder_ = nullptr;  // the records folder, which outlives every record
  std::string id_, staging_, head_;
  files::Fd lock_;
};

// The records, in one folder of the data folder. Settles within this copy that share a record
// take turns on it; a settle never waits for one of other records.
class MoveRecords {
 public:
  // Opens the records folder (made 0700 with its parents); before any record is made.
  Status open(const std::string& recordsFolder);
  bool isOpen() const { return folder_.fd() >= 0; }
  // Where the removals of what works leave run; without one (as before it is set), at once.
  // Set before any work.
  void runInBackground(Background run);

  // Sets `name` in the folder dirFd (shown as folder) aside for removal, with its record, and
  // calls commit (which drops the work's record) once it is out of reach; the removal goes on in
  // the background. Where it cannot be set aside it is removed here before commit; a name that
  // is not there leaves commit alone. Fails, leaving the work's record, where commit does not run
  // or fails (what was set aside is then back under its name).
  Status setAside(int dirFd, const std::string& folder, const std::string& name, const std::string& id,
                  const std::function<Status()>& commit);
  // The removals of what works left that a cut kept from their end, as their records name them.
  std::vector<files::SetAside> removals() const;
  // Finishes such a removal in `at`, the folder its record names, opened by the caller as the work
  // there opens it: in the background, and only where the record names the staging folder of its
  // own work, set aside there as a folder reached through no link, on that folder's own file
  // system and no mount. Its record goes once the tree is removed (`removed` is then told, from
  // the background), or at once where nothing is left there. The error says why the record and
  // what it names are left as they are.
  Status finishRemoval(const files::SetAside& what, files::Fd at, std::function<void()> removed);
  // Drops the record of such a removal (nothing of it is left to act on).
  Status dropRemoval(const files::SetAside& what) const;
  // Where that record is, absolute.
  std::string removalRecord(const files::SetAside& what) const;
  // Waits until no removal handed to the background is under way (tests, before they fork).
  void awaitRemovals();

  // A record, locked, of work of that kind on the folder at the absolute path folder, whose
  // identity it keeps: durable, in state "made", before the caller makes its staging folder.
  Result<MoveRecord> make(const files::FolderIdentity& identity, const std::string& folder, Work work);

  // Whether a record not held by a live Staging names the folder at path, one inside it or one
  // holding it: work there settles it first. The work of the first such record, and the folder a
  // settle must keep every other work off: the outermost recorded folder holding path, else path.
  struct Pending {
    Work work;
    std::string scope;
  };
  std::optional<Pending> pendingFor(const std::string& path);
  // What the records tell of cut work, for a listing that acts on none of it: the folder and the
  // work of each record not held by a live Staging, read once, through no link, from at most the
  // head of its file (its moves are not needed to name it).
  struct Recorded {
    Work work;
    std::string folder;
  };
  std::vector<Recorded> recorded();
  // As pendingFor, among what recorded() found.
  static std::optional<Pending> pendingIn(const std::vector<Recorded>& found, const std::string& path);
  // Settles the cut work recorded for the folder at path, for folders inside it and for one
  // holding it, each opened by the path its record names: a staging folder cut during its move is
  // put back as the folder was before it, one cut before or after only goes. The caller holds a
  // claim that keeps every other work off those folders, in every copy. Returns what was put
  // back, could not be, could not be reached, or had nothing left. Re-runnable after its own cut.
  std::vector<Settled> settleFor(const std::string& path, const SettleProgress& progress = {});
  // The same for every record (the start-up pass, when no other copy of the program uses the
  // data folder); what a cut left of the records' own writes goes too.
  std::vector<Settled> settleAll(const SettleProgress& progress = {});
  // Drops the records of the folder at path, whatever they hold (its server is deleted).
  void dropFor(const std::string& path);

 private:
  struct Found;
  // Every record not held by a live Staging, for the start-up pass alone: what cut writes left
  // and lock files whose record never came go.
  std::vector<Found> sweep();
  // The records of the folder at path, of folders inside it and of one holding it, not held by a
  // live Staging.
  std::vector<Found> readFor(const std::string& path);
  std::optional<std::vector<std::string>> names();
  std::optional<Found> decode(const std::string& name);
  bool held(const std::string& id);
  std::vector<Settled> settle(std::vector<Found> found, const SettleProgress& progress);
  void drop(const std::string& id);
  Status dropRecord(const std::string& id);
  // The records that read() gives, marked as this settle's once no other settle of this copy has
  // any of them, then read again (another may have settled them meanwhile). The marks go with it.
  class Taken;
  Taken take(const std::function<std::vector<Found>()>& read);
  Status handOff(int dirFd, const files::SetAside& what, const std::function<Status()>& commit);

  std::mutex busyMu_;  // guards busy_
  std::condition_variable freed_;
  std::set<std::string> busy_;  // the ids of the records a settle of this copy is on
  // Runs job in the background, counted among the removals under way until it has ended or was
  // dropped unrun.
  void inBackground(std::function<void()> job);

  Background background_;
  struct Removing;
  std::shared_ptr<Removing> removing_;
  files::RecordsFolder folder_{""};
  std::string path_, removals_;
};

}  // namespace mavol::archive
