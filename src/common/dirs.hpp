#pragma once
// Folders by descriptor: opening one as an anchor, opening beneath it, the names a folder holds,
// and a removal beneath a root that never follows a symlink.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace mavol::files {

// Opens a folder for use as the base of *at calls.
Result<Fd> openFolder(const std::string& path);
// paths::openBeneath with the descriptor owned.
Result<Fd> openBeneath(int rootFd, std::string_view rel, int flags, unsigned mode = 0);

// Names in a folder, without "." and "..", in byte order. Takes the descriptor.
Result<std::vector<std::string>> folderNames(int fd, std::string_view what);

// Removes rel beneath the folder rootFd with everything under it, never following a symlink: a
// link is removed itself. A missing target is no error. rel must be a clean name strictly below
// the root: "", ".", "..", names that climb, absolute names and NUL bytes are refused.
Status removeBeneath(int rootFd, std::string_view rel);

}  // namespace mavol::files
