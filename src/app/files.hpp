#pragma once
// The server file browser (files.cpp): every path the page sends is confined to the server's
// folder, lexically and, on disk, through openat2 beneath the folder, so neither "..", an
// absolute name nor a symlink reaches outside it.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

// Why a path naming a folder of Mavol's own work (a restore's or an install's staging) is refused;
// such folders are not listed either.
inline constexpr std::string_view kReservedName = "that name is reserved for Mavol's own work";

// A file larger than this is not opened for editing.
inline constexpr int64_t kMaxEditBytes = 2 * 1024 * 1024;

struct FileEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // Unix time in nanoseconds
};
Json toJson(const FileEntry& e);  // {name, isDir, size, modTime (RFC 3339)}

class Files {
 public:
  explicit Files(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  struct ServerPath {
    std::string root;    // the server folder, absolute
    std::string target;  // root or a path inside it, lexically clean
    std::string rel;     // target relative to root; "." for the root itself
    files::Fd fd;        // root, opened once and checked to be the server's; every access goes through it
  };
  Result<ServerPath> serverPath(int64_t id, std::string_view relPath);
  // The same for a change, with the claim that keeps a restore, install or deletion of the
  // server (or of one whose folder overlaps it) away while it is made.
  struct ClaimedPath {
    ServerPath path;
    ServerClaims::Claim claim;
    database::Server server;  // as the claim found it
  };
  Result<ClaimedPath> claimPath(int64_t id, std::string_view relPath);
  Result<std::vector<FileEntry>> ListFiles(int64_t id, const std::string& relPath);
  Result<std::string> ReadFile(int64_t id, const std::string& relPath);
  Status WriteFile(int64_t id, const std::string& relPath, const std::string& content);
  Status CreateFolder(int64_t id, const std::string& relPath);
  Status DeleteFile(int64_t id, const std::string& relPath);

 private:
  Result<ServerPath> placePath(const database::Server& server, std::string_view relPath);
  // What a change made answers, ok only while the server's path still names the folder it was
  // made in: one unmounted or replaced meanwhile is not reported done.
  Status done(const ClaimedPath& claimed, Status made);
  Core& core_;
};

}  // namespace mavol::app
