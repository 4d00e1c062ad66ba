#pragma once
// The identity of a server's folder imported in place (its folder outside the servers folder).
//
// Such a folder is known by its identity (files::folderIdentity), recorded when its folder is
// stored, or at its first work for servers stored before that; where its file system keeps no
// lasting identity, by Mavol's marker written in it then: no work on it creates the folder or
// its parents, nor goes on in another folder found at its path (an unmounted disk's bare mount
// point). A folder of the servers folder is Mavol's own and has no identity to keep. Where the
// folder at the path is another one with files in it, the refusal offers to take it: an
// administrator who knows it holds the server's files (copied back, say) stores its identity.
// Work opens the folder through FolderOpener, which asks here.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

class Core;
class Registry;

class InPlaceIdentity {
 public:
  explicit InPlaceIdentity(Core& core) : core_(core) {}

  // The folder of a server imported in place, opened once, through a link at its path too, and
  // checked on that descriptor to be the folder whose identity is stored (FolderOpener::notThere,
  // or anotherThere where another folder with files is there).
  Result<files::Fd> openChecked(const database::Server& server);
  // The same check, for work that does not go on through the folder itself (under its claim); ok
  // for a folder of the servers folder.
  Status check(const database::Server& server);
  // Records the identity of a server's folder imported in place, before its record names it.
  Status record(int64_t serverId, const std::string& folder);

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

 private:
  Result<files::FolderIdentity> identityToStore(int64_t serverId, int fd, std::string_view folder);

  Core& core_;
};

}  // namespace mavol::app
