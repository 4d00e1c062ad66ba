#pragma once
// The one way work opens a server's folder.
//
// Work opens the folder once (open), checked on that descriptor, and does every step through it;
// before it answers ok for what it changed, it asks whether the path still names that folder
// (stillAt), so that a folder unmounted or replaced meanwhile is neither written by its path nor
// reported done. A folder imported in place is checked by its identity (InPlaceIdentity); one of
// the servers folder is Mavol's own and made again where it is missing.

#include <functional>
#include <string>
#include <string_view>

#include "archive/restore.hpp"
#include "common/files.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

class Core;

class FolderOpener {
 public:
  explicit FolderOpener(Core& core) : core_(core) {}

  // The server's folder, opened once and checked on that descriptor: one imported in place must be
  // the folder whose identity is stored (notThere otherwise), reached through a link at its path
  // too; one of the servers folder is opened as it is there (a link is not followed) and made
  // first where it is missing, when `make` says so.
  Result<files::Fd> open(const database::Server& server, bool make);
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

  // "this server's folder "%s" is not there now: mount the disk, or put the folder back, then try
  // again".
  static Error notThere(std::string_view folder);
  // The same, where another folder with files in it is at the path: "…, then try again, or take
  // the folder that is there now".
  static Error anotherThere(std::string_view folder);
  // Whether the server's folder lies outside the servers folder: imported in place, with an
  // identity to keep.
  bool inPlace(const database::Server& server) const;
  // The folder at path itself, a link there not followed; or, with `follow`, where a link there
  // leads, for a folder whose identity then tells whether it is the one.
  static Result<files::Fd> openAt(const std::string& path, bool follow = false);

  // Tests: called once open has checked the folder (or the take has opened it), before the work
  // goes on through it.
  std::function<void(const database::Server&)> afterOpen;

 private:
  Core& core_;
};

}  // namespace mavol::app
