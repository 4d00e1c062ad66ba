#pragma once
// Restores into a server folder: from a zip archive (read by libarchive) or from a copied tree.
//
// Everything is first written into a staging folder inside the target folder and then moved into
// place (staging.hpp), so a restore either applies whole or leaves the folder as it was, a cut one
// too. A restore overlays: files the source lacks stay; an existing file keeps its mode; new files
// get 0666 and new folders 0755 before the umask.
//
// Entries with an absolute name or a ".." element are refused ("unsafe path in archive: %s");
// nothing is written through an existing symbolic link: a link at a target is replaced, a link
// on the way to one refuses the entry. A link entry is made only when its target leads down from
// its folder (relative, no ".." element, not the folder itself) and neither is nor passes through
// another link, one in the folder or one the same restore makes; any other refuses the restore
// ("unsafe link in archive: %s"). An archive whose entries declare more bytes than the folder's
// file system has free is refused before anything is written, and an entry whose data grows past
// the size it declares fails the restore (unpack.hpp).

#include <functional>
#include <string>

#include "archive/staging.hpp"
#include "common/result.hpp"

namespace mavol::archive {

// The folder a restore writes, opened once by its caller (who checked that it is the server's)
// and written only through fd, the staging folder inside it too; path is absolute, shown in texts
// and kept in the move's record. Once everything is staged, and before anything is replaced,
// stillAt (when set) is asked whether the path still names that folder: its error fails the
// restore there, nothing replaced and the staging gone, so that a folder unmounted or replaced
// meanwhile is not answered ok for.
struct Into {
  int fd = -1;
  std::string path;
  std::function<Status()> stillAt;
};

// The move into place passes through gate, which holds its records (staging.hpp). What is done
// is returned with its Staging, for the caller to report before it lets the program's end go on.
// The entries are inflated by `threads` workers (0: two per processor the program may run on);
// what is staged, and the first error in archive order, do not depend on how many. Each staged
// file's write-back starts as it is written, so the flush before the move finds little left.
Result<Applied> unzipInto(const std::string& archivePath, const Into& folder, MoveGate& gate,
                          unsigned threads = 0);

// The same for a tree copied with copyTree (a snapshot). The copy must be whole: a source file
// that vanishes while it is read fails the restore. A snapshot larger than the folder's file
// system has free is refused before anything is written: "not enough free space: the snapshot
// holds %s and %s has %s free".
Result<Applied> restoreTree(const std::string& source, const Into& folder, MoveGate& gate);

// Both for a folder that is the caller's own, at a path it trusts (made with its parents where
// missing, and opened there).
Result<Applied> unzipInto(const std::string& archivePath, const std::string& folder, MoveGate& gate,
                          unsigned threads = 0);
Result<Applied> restoreTree(const std::string& source, const std::string& folder, MoveGate& gate);

// The steps of a restore or a rollback before its move into place, reported as each ends, for a
// caller that times them (the benchmark); the move's own steps are reported through setMoveHook.
// Planned: the archive's headers are read (or the snapshot measured) and the staging folder made;
// Staged: every file is written into it.
enum class Step { Planned, Staged };
using StepHook = void (*)(Step);
// nullptr for none.
void setStepHook(StepHook hook);

}  // namespace mavol::archive
