#pragma once
// The identity of a server's folder imported in place (its folder outside the servers folder).
//
// Such a folder is known by its identity (files::folderIdentity), recorded when its folder is
// stored, or at its first work for servers stored before that: no work on it creates the folder or
// its parents, nor goes on in another folder found at its path (an unmounted disk's bare mount
// point). A folder of the servers folder is Mavol's own and has no identity to keep. Where the
// folder at the path is another one with files in it, the refusal offers to take it: an
// administrator who knows it holds the server's files (copied back, say) stores its identity.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

class Core;
class Registry;

class FolderIdentities {
 public:
  explicit FolderIdentities(Core& core) : core_(core) {}

  // The identity check of a server imported in place, under its claim.
  Status check(const database::Server& server);
  // Records the identity of a server's folder imported in place, before its record names it.
  Status record(int64_t serverId, const std::string& folder);

  // "this server's folder "%s" is not there now: mount the disk, or put the folder back, then try
  // again".
  static Error notThere(std::string_view folder);
  // The same, where another folder with files in it is at the path: "…, then try again, or take
  // the folder that is there now".
  static Error anotherThere(std::string_view folder);
  // Whether the folder open now is the one whose identity was stored.
  static bool same(const files::FolderIdentity& now, const files::FolderIdentity& stored);

  // The server takes the folder at its path as its own from now on: the one its refusal offered.
  // An administrator's; refused while other work holds the server, while it runs, and where the
  // folder is not there or empty (a disk's bare mount point looks so).
  Status TakeServerFolder(int64_t id);
  void registerOps(Registry& reg);

 private:
  Core& core_;
};

}  // namespace mavol::app
