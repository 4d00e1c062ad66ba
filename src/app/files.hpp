#pragma once
// The server file browser (files.cpp): every path the page sends is confined to the server's
// folder, lexically and, on disk, through openat2 beneath the folder, so neither "..", an
// absolute name nor a symlink reaches outside it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

// A file larger than this is not opened for editing.
inline constexpr int64_t kMaxEditBytes = 2 * 1024 * 1024;

struct FileEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // Unix time in nanoseconds
};
Json toJson(const FileEntry& e);  // {name, isDir, size, modTime (RFC 3339)}

// A folder opened as the anchor of the accesses beneath it.
Result<files::Fd> openFolder(const std::string& path);
// paths::openBeneath with the descriptor owned.
Result<files::Fd> openBeneath(int rootFd, std::string_view rel, int flags, unsigned mode = 0);

// Removes rel beneath the folder rootFd with everything under it, never following a symlink: a
// link is removed itself. A missing target is no error. rel must be a clean name strictly below
// the root: "", ".", "..", names that climb, absolute names and NUL bytes are refused.
Status removeBeneath(int rootFd, std::string_view rel);

}  // namespace mavol::app
