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

// Deletes in three steps, so that after a cut the thing is either whole under its name or on its
// way out: setAside renames it in one step to a name of the program's own beside it
// (".mavol-deleting-{record id}-{8 hex digits}") and syncs the folder; the caller then commits the
// deletion of its record, and removes what the new name holds (removeSetAside). What a cut left
// under such names is finished by finishSetAside at the next start.
inline constexpr std::string_view kDeletingPrefix = ".mavol-deleting-";

// The new name. A missing `name` fails with ErrorKind::NotFound and changes nothing.
Result<std::string> setAside(int dirFd, const std::string& name, int64_t recordId, std::string_view shown);
// Gives a set-aside entry its name back (a record that could not be deleted keeps its files).
Status putBack(int dirFd, const std::string& aside, const std::string& name, std::string_view shown);
// Removes what a set-aside name holds, never following a link; the next start retries a failure.
Status removeSetAside(int dirFd, const std::string& aside, std::string_view shown);
// The record id a set-aside name carries; nullopt for any other name.
std::optional<int64_t> setAsideRecord(std::string_view name);
// Start-up: for each set-aside name in the folder dirFd, forget(record id) drops the record if the
// delete had not committed it yet, then what the name holds is removed. Removal is skipped when
// forget answers false (its record could not be dropped: the next start tries again).
void finishSetAside(int dirFd, std::string_view shown, const std::function<bool(int64_t)>& forget);

}  // namespace mavol::files
