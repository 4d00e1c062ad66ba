#pragma once
// Zip archives of a folder, written by minizip in raw mode with the Deflate data compressed by
// zlib on a pool of threads.
//
// One entry per file in the walk's order (tree.hpp), named by its path below the folder with "/";
// no folder entries; method Deflate at level 6; no time or mode recorded; the UTF-8 flag on names
// that are valid UTF-8 beyond ASCII; Zip64 where sizes or counts need it. Small files are
// compressed one per task; a large one in chunks of one Deflate stream, each chunk primed with
// the 32 KiB before it, their CRCs combined. Reading happens once, on one thread, so each chunk's
// priming is exactly the data the chunk before it compressed, even while the file changes.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace mavol::archive {

// Input bytes per compression task; files up to this size are one task.
inline constexpr size_t kChunkBytes = 1 << 20;

struct ZipStats {
  int64_t entries = 0;
  std::vector<std::string> skippedLinks;  // links leading out of the folder, left out
};

// Writes the archive of folder into fd (an empty file open for writing; left open). threads 0
// means one per processor the program may run on. A stop request ends the reading at the next
// chunk, and the archive fails with kStopped (tree.hpp).
Result<ZipStats> zipDir(const std::string& folder, int fd, const std::string& shownArchive,
                        unsigned threads = 0, std::stop_token stop = {});
// The same for the folder open at folderFd, read through that descriptor whatever its path names
// meanwhile; texts name it shownFolder.
Result<ZipStats> zipDir(int folderFd, const std::string& shownFolder, int fd, const std::string& shownArchive,
                        unsigned threads = 0, std::stop_token stop = {});

// The processors this process may run on.
unsigned usableCores();

}  // namespace mavol::archive
