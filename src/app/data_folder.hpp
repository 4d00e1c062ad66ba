#pragma once
// The data folder's own locks, and each copy's record of itself there (see the table of locks in
// claims.hpp): how a copy tells whether it is alone on the data folder, shares it with the others,
// and which copy runs the background duties.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace mavol::app {

// A process as it is known on this machine for as long as it lives: its pid, its start time
// (clock ticks after boot, /proc/<pid>/stat field 22) and the boot it runs in. A pid alone is
// taken again by another process once its own has ended; the three together never are.
struct ProcessStamp {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string boot;  // /proc/sys/kernel/random/boot_id
  bool operator==(const ProcessStamp&) const = default;
};
// The stamp of a living process; fails for one that has ended (a zombie has) or is not there.
Result<ProcessStamp> processStamp(pid_t pid);
// Whether the process of a stamp lives: one of this boot, with that start time, not ended. What
// can't be told (/proc unreadable for another cause) counts as living.
bool stampLives(const ProcessStamp& stamp);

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
  // yes; without a mavol.lock, no.
  bool othersHoldFolder();

  // Another live copy on the data folder, by its record.
  struct LiveCopy {
    ProcessStamp stamp;
    bool locks = true;  // whether its locks work
  };
  // Leaves this copy's record in <dataDir>/copies (created O_EXCL under a name no other process
  // ever takes: its stamp and a random part), then reads the others': the live copies besides this
  // one. Records of ended copies (another boot, a pid that no longer lives with that start time)
  // are removed; no live process owns such a name, so copies that remove one at once do not race.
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

  // The name of a copy's record in <dataDir>/copies, and back (nullopt for a name not of that form).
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
};

}  // namespace mavol::app
