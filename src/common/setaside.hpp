#pragma once
// Deletes of what the program keeps in folders of its own (a server's folder, a backup's archive,
// a snapshot's copy), in steps that a cut leaves either whole under its name or on its way out:
// a record naming the set-aside is made durable in a records folder of the data folder's; the
// thing is renamed aside in one step to a name of the program's own beside it
// (".mavol-deleting-{record id}-{8 hex digits}") and its folder synced; the caller commits the
// deletion of its own record; a failed commit puts the thing back, a good one removes it; then the
// record goes. A set-aside name is acted on only where such a record names it: one merely shaped
// like it (planted, or left by a version that wrote no records) belongs to someone else.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/records_folder.hpp"
#include "common/result.hpp"

namespace mavol::files {

inline constexpr std::string_view kDeletingPrefix = ".mavol-deleting-";

// The record id a set-aside name carries; nullopt for any other name.
std::optional<int64_t> setAsideRecord(std::string_view name);

// A delete under way, as its record tells.
struct SetAside {
  std::string kind;   // what is deleted ("server", "backup", "snapshot")
  int64_t id = 0;     // the id of its record in the store
  std::string dir;    // the folder holding it
  std::string name;   // its name there
  std::string aside;  // the name it was set aside under (empty until chosen)
  // The identity of the folder holding it (identityText), so that a bare mount point at its path
  // is not taken for it; "" in records made before it was kept.
  std::string identity;
};

// Where the folder a record names stands now, as opened by its path (`opened`):
// - There: the folder it set its thing aside in (a record that kept no identity takes the one at
//   its path); `fd` holds it.
// - Away: another folder (a bare mount point at its path), or none while the folder above is on
//   another file system (a disk not mounted): the set-aside is still on that disk, and the record
//   waits for it.
// - Gone: none, and the folder above on the file system it was on (or no identity kept to tell):
//   nothing of it is left to act on.
// - Unknown: it could not be opened for another reason; a later start tries again.
struct SetAsideFolder {
  enum State { There, Away, Gone, Unknown } state = Unknown;
  Fd fd;
};
SetAsideFolder setAsideFolder(const SetAside& what, Result<Fd> opened);
// The warning of a removal kept for a later start because its folder can't be reached now.
std::string setAsideWaitsText(const SetAside& what);

// Where a test stops a delete as a cut would: after the step named ("recorded", "set aside",
// "committed"), the sequence ends there, leaving what it made. Returns true to stop.
using DeleteCutHook = bool (*)(std::string_view step);
void setDeleteCutHook(DeleteCutHook hook);

class SetAsides {
 public:
  explicit SetAsides(std::string recordsDir) : records_(std::move(recordsDir)) {}
  // As RecordsFolder::clearCutWrites.
  void clearCutWrites() const { records_.clearCutWrites(); }

  // The whole delete of what.name in the folder dirFd (shown as what.dir). A missing name sets
  // nothing aside: commit() alone runs. commit's failure is returned, the thing put back first.
  // What cannot be removed after the commit stays set aside, with its record, for the next start.
  Status remove(int dirFd, SetAside what, const std::function<Status()>& commit);

  // Start-up: the deletes a cut left, in the order of their records' names. Records that cannot
  // be read are left where they are.
  std::vector<SetAside> pending() const;
  // Drops the record of a delete (done, or nothing left to do).
  Status drop(const SetAside& what) const;

 private:
  Status record(const SetAside& what) const;
  RecordsFolder records_;
};

// The name of a delete's record in the records folder.
std::string setAsideRecordName(const SetAside& what);

}  // namespace mavol::files
