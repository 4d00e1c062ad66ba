#pragma once
// The data folder's own locks, and each copy's record of itself there (see the table of locks in
// claims.hpp): how a copy tells whether it is alone on the data folder, shares it with the others,
// and which copy runs the background duties.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/process_stamp.hpp"
#include "common/result.hpp"

namespace mavol::app {

// The app's features name the process stamps as their own.
using procs::ProcessStamp;
using procs::processStamp;
using procs::stampLives;

class DataFolderLocks {
 public:
  // How this copy stands at start-up by mavol.lock: the only one that holds it (the start-up pass
  // may run), beside another copy, or on a file system that refuses locks, where the copy records
  // alone tell (announce). Refused: this copy may not run on the data folder beside another (the
  // two cannot share it, for one of them has no locks); never from openFolderLock.
  enum class Copies { Alone, Others, Unlockable, Refused };
  // Opens mavol.lock and tries it exclusive.
  Result<Copies> openFolderLock(const std::string& dataDir);
  // mavol.lock turns shared for the rest of this copy's life; while another copy holds it
  // exclusive for its start-up pass, this waits.
  Status shareFolderLock();
  // Whether another copy holds mavol.lock now (one that has shared it lives). Unknown counts as
  // yes; without a mavol.lock, no. A copy whose locks work holds mavol.lock whenever its record is
  // there, so a live one of this computer that does not show holding it has a lock that does not
  // meet this copy's (two mounts of one share).
  bool othersHoldFolder();

  // Another live copy on the data folder, by its record.
  struct LiveCopy {
    ProcessStamp stamp;
    bool locks = true;  // whether its locks work
    // Where it runs: on another computer, or in another PID namespace of this one, it counts as
    // live however long it is gone, since /proc can't tell.
    procs::Where where = procs::Where::Here;
    // /proc shows it running this program on this computer: a window the user can see, never
    // taken over.
    bool running = false;
    std::string host;    // that computer's name as its record gives it, "" where none
    int64_t since = 0;   // when it started, in Unix seconds, as its record gives it; 0 where none
    std::string record;  // the record's name in <dataDir>/copies
  };
  // Leaves this copy's record in <dataDir>/copies (created O_EXCL under a name no other process
  // ever takes: its stamp and a random part), then reads the others': the live copies besides this
  // one. Records of ended copies (another boot of this computer, a pid that no longer lives with
  // that start time and program) are removed; no live process owns such a name, so copies that
  // remove one at once do not race. Records of another computer or PID namespace are live.
  // Two copies announcing at once each see the other's record, or one of them does: the record is
  // made before the others are read.
  Result<std::vector<LiveCopy>> announce(const std::string& dataDir, bool locks);
  // Removes this copy's record (shutdown, or a copy that may not run here).
  void withdraw();

  // Opens duties.lock; the first tick that finds it free takes it.
  Status openDuties(const std::string& dataDir);
  // Whether this copy runs the duties: it holds duties.lock, or takes it now without waiting (the
  // copy that held it has ended). Without a duties.lock (never opened, or a file system that
  // refuses locks) this copy is the only one and runs them.
  bool holdOrTakeDuties();
  // From here on this copy runs no duties: it leaves them, or could not share with the others.
  void leaveDuties();
  // Lets go of every lock and removes this copy's record (shutdown).
  void release();

  // The live copies beside which this copy may not run, as start-up found them.
  void refusedBeside(std::vector<LiveCopy> copies);
  std::vector<LiveCopy> refusedBeside();
  // The user knows the copy of that record is gone: its record is removed, so that the next start
  // of this copy runs. Only a record among refusedBeside()'s, by its plain name, never followed,
  // and never one whose copy /proc shows running here now.
  Status takeOver(const std::string& dataDir, std::string_view record);

  // The name of a copy's record in <dataDir>/copies, and back (nullopt for a name not of that form).
  // <pid>-<start>-<boot>-<tag>.n<pid namespace>.m<machine id>.x<program dev>_<ino> with .copy or
  // .lone; records of earlier copies end at the tag, and their stamps have no namespace, machine
  // nor program.
  struct RecordName {
    ProcessStamp stamp;
    bool locks = true;
    std::string tag;  // the random part
  };
  static std::string recordName(const RecordName& r);
  static std::optional<RecordName> parseRecordName(std::string_view name);

 private:
  std::mutex mu_;  // guards all below
  files::FileLock folder_, duties_;
  bool dutiesHeld_ = false;
  bool dutiesLeft_ = false;
  std::string record_;  // this copy's record, once announced
  std::vector<LiveCopy> refusedBeside_;
};

// Who a live copy on the data folder is, as the refusals name it.
std::string copyShown(const DataFolderLocks::LiveCopy& copy);
// How to go on beside that copy, as a sentence that follows the one naming it: in the other
// window where it is one; elsewhere, there, or by taking over from it once the user knows it is
// gone (a record /proc can't check stays live until then).
std::string wayOut(const DataFolderLocks::LiveCopy& copy);
// What a copy that was taken over from refuses with, naming the copies still in the way.
std::string refusalAfterTakeOver(const std::vector<DataFolderLocks::LiveCopy>& left);

}  // namespace mavol::app
