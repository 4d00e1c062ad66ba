#pragma once
// Folders by descriptor: opening one as an anchor, opening beneath it, the names a folder holds,
// and a removal beneath a root that never follows a symlink.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// Whether the folder fd holds any entry; false when it can't be read. fd stays as it was.
bool holdsEntries(int fd);

// Removes rel beneath the folder rootFd with everything under it, never following a symlink: a
// link is removed itself. A missing target is no error. rel must be a clean name strictly below
// the root: "", ".", "..", names that climb, absolute names and NUL bytes are refused.
Status removeBeneath(int rootFd, std::string_view rel);

// Files beneath a root reached through no symbolic link at all: a link met on the way is an error
// naming rel ("path %q passes through a symbolic link"). rel is a plain relative name with "/"
// separators: "", ".", "..", empty steps, absolute names and NUL bytes are refused.
//
// Opens the folder rel one step at a time; with `create`, missing folders are made (0755).
Result<Fd> openFolderNoFollow(int rootFd, std::string_view rel, bool create);
// The whole file, or nullopt when it (or a folder on its way) is missing; anything but a regular
// file at rel, or one over maxBytes, is an error. The default bounds a game's config file.
Result<std::optional<std::string>> readBeneath(int rootFd, std::string_view rel, size_t maxBytes = size_t{16} << 20);
// Writes rel atomically, creating its folders (0755); a link at rel itself is replaced, never
// followed. An existing file keeps its mode; a new one gets `mode`.
Status writeBeneath(int rootFd, std::string_view rel, std::string_view data, mode_t mode = 0644);

}  // namespace mavol::files
