#pragma once
// The identity of a server's folder imported in place (its folder outside the servers folder),
// and the one way work opens a server's folder.
//
// Such a folder is known by its identity (files::folderIdentity), recorded when its folder is
// stored, or at its first work for servers stored before that; where its file system keeps no
// lasting identity, by Mavol's marker written in it then: no work on it creates the folder or
// its parents, nor goes on in another folder found at its path (an unmounted disk's bare mount
// point). A folder of the servers folder is Mavol's own and has no identity to keep. Where the
// folder at the path is another one with files in it, the refusal offers to take it: an
// administrator who knows it holds the server's files (copied back, say) stores its identity.
//
// Work opens the folder once (open), checked on that descriptor, and does every step through it;
// before it answers ok for what it changed, it asks whether the path still names that folder
// (stillAt), so that a folder unmounted or replaced meanwhile is neither written by its path nor
// reported done.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archive/restore.hpp"
#include "common/files.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

class Core;
class Registry;

class FolderIdentities {
 public:
  explicit FolderIdentities(Core& core) : core_(core) {}

  // The server's folder, opened once and checked on that descriptor: one imported in place must be
  // the folder whose identity is stored (notThere otherwise), reached through a link at its path
  // too; one of the servers folder is opened as it is there (a link is not followed) and made
  // first where it is missing, when `make` says so.
  Result<files::Fd> open(const database::Server& server, bool make);
  // The check of open, for work that does not go on through the folder itself (under its claim).
  Status check(const database::Server& server);
  // notThere when the server's path no longer names the folder open at fd (a disk unmounted, the
  // folder renamed away or replaced since it was opened).
  Status stillAt(const database::Server& server, int fd);
  // The server's folder for a restore into it: open (made where it is Mavol's own and missing),
  // checked, and asked again (stillAt) once everything is staged. fd holds what into names.
  struct Restoring {
    files::Fd fd;
    archive::Into into;
  };
  Result<Restoring> forRestore(const database::Server& server);
  // Records the identity of a server's folder imported in place, before its record names it.
  Status record(int64_t serverId, const std::string& folder);

  // "this server's folder "%s" is not there now: mount the disk, or put the folder back, then try
  // again".
  static Error notThere(std::string_view folder);
  // The same, where another folder with files in it is at the path: "…, then try again, or take
  // the folder that is there now".
  static Error anotherThere(std::string_view folder);
  // Where a folder's file system keeps no lasting identity and Mavol's marker can't be written in
  // it: "Can't use this folder where it is: …".
  static Error cantTellApart(const Error& cause);
  // Whether the folder open now is the one whose identity was stored.
  static bool same(const files::FolderIdentity& now, const files::FolderIdentity& stored);

  // The server takes the folder at its path as its own from now on: the one its refusal offered.
  // An administrator's; refused while other work holds the server, while it runs, and where the
  // folder is not there or empty (a disk's bare mount point looks so). The folder is opened once
  // and its identity read there; it is stored only while the path still names that folder.
  Status TakeServerFolder(int64_t id);
  void registerOps(Registry& reg);

  // Tests: called once open has checked the folder (or the take has opened it), before the work
  // goes on through it.
  std::function<void(const database::Server&)> afterOpen;

 private:
  bool inPlace(const database::Server& server) const;
  Result<files::Fd> openChecked(const database::Server& server);
  Result<files::FolderIdentity> identityToStore(int64_t serverId, int fd, std::string_view folder);

  Core& core_;
};

}  // namespace mavol::app
