#pragma once
// The claims on server folders that work must hold, shared between the copies of the program on
// one data folder.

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
  enum class Kind { Start, Install, Restore, Delete, Backup, Snapshot, Change, ImportCopy, ImportMove, Running };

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
    files::FolderOverlap how_ = files::FolderOverlap::None;
    // For a refusal by another copy's claim that could not be read, or by a failure to share the
    // claim: the text.
    std::string text_;
  };

  ServerClaims();
  // From here on claims are shared with the other copies of the program on the data folder: each
  // is a file in <dataDir>/claims locked by the copy that holds it (so a copy that dies holds
  // nothing), and <dataDir>/claims.lock makes looking at them and adding one a single step.
  // Fails, leaving claims held in this copy only, where the locks can't be had.
  Status share(const std::string& dataDir);

  // The claim on the server with the folder its record names (the caller read the record).
  Claim take(const database::Server& server, Kind kind);
  // Waits until no backup or snapshot holds any server, or until the time is up; false then.
  bool waitForReaders(std::chrono::milliseconds limit);
  // Whether another copy of the program runs the server.
  bool runsElsewhere(int64_t serverId);

  // How another server's folder stands to this server's, as refusals say it.
  static std::string_view folderHow(files::FolderOverlap how);

 private:
  struct Held {
    uint64_t token;
    int64_t serverId;
    std::string name;
    files::FolderChain chain;
    Kind kind;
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
  files::FileLock scanLock_;  // claims.lock
};

}  // namespace mavol::app
