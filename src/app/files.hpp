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

}  // namespace mavol::app
