#pragma once
// Folder trees: the walk shared by archives and copies, the folder copy and the folder size.
//
// The walk goes depth first with the names of each folder in byte order, a folder before what it
// holds, and never follows a symbolic link. A link met by a copy or an archive is resolved
// beneath the folder walked: a link to a file inside is taken with that file's content, a link
// to a folder inside fails the reading (as opening it gives a folder), and a link that leads out
// of the folder is skipped and reported to the caller, so no file from elsewhere is carried off.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "common/dirs.hpp"
#include "common/result.hpp"

namespace mavol::archive {

// Folders a restore, a rollback or an install stages its files in, at the top of the folder it
// writes (staging.hpp). Archives and copies leave entries of such a name out at every depth, since
// a folder may hold another server's; the start-up pass and the next such work settle one that a
// cut left. Earlier versions named them with kEarlierStagingPrefix, which is still known. Once
// such work has ended, its staging folder is set aside there for removal under a set-aside name
// (common/setaside.hpp), which archives and copies leave out the same way.
inline constexpr std::string_view kStagingPrefix = ".mavol-staging-";
inline constexpr std::string_view kEarlierStagingPrefix = ".mavol-restore-";
// Whether one entry's name (not a path) is such a name, or a set-aside one.
bool isStagingName(std::string_view name);

// The error of a copy or an archive that was asked to stop part way.
inline constexpr std::string_view kStopped = "stopped: Mavol is closing";

struct WalkEntry {
  const std::string& rel;   // path below the walked folder, "/" separated
  int parentFd;             // the folder holding it
  const std::string& name;  // its name in that folder
  const struct stat& st;    // its own information (a link is not followed)
};

// Called for every entry; for a folder, returns whether to walk into it.
using Visitor = std::function<Result<bool>(const WalkEntry&)>;

// What a walk does with an entry gone between its folder's listing and its own look-up: a live
// folder (a running server deletes files) leaves it out; a copy that must be whole fails.
enum class Vanished { Skip, Fail };

// Walks the folder rootFd. An entry the walk cannot read ends it with that error, unless
// skipUnreadable is set, when the entry is left out.
Status walk(int rootFd, std::string_view shownRoot, const Visitor& visit,
            bool skipUnreadable = false, Vanished vanished = Vanished::Skip);

// The source of a file met by a walk.
struct Opened {
  files::Fd fd;       // the file, open for reading; empty when the entry is to be left out
  bool leadsOut = false;  // a link whose target lies outside the folder walked
};

// Opens the file the walk met at e: a regular file as it is, a link through its target when that
// lies inside realRoot (the walked folder with its links resolved). A folder reached through a
// link gives the read error "read {rel}: is a directory"; special files (pipes, sockets,
// devices) are left out, since they hold no content to keep.
Result<Opened> openSource(const std::string& realRoot, const std::string& rootPath,
                          const WalkEntry& e);

// The folder's real path with every link resolved; errors name `shown` when given.
Result<std::string> realFolder(const std::string& path, std::string_view shown = {});

// A descriptor of its own for the folder open at fd (shown as `shown`), so that listing it moves
// no offset of the caller's.
Result<files::Fd> reopenFolder(int fd, std::string_view shown);

// Copies the tree at source into target (made with its parents, 0755 before the umask). Folders
// are made as they are met, empty ones too, and the sources opened in walk order; workers create
// or truncate each file (0666 before the umask; an existing one keeps its mode) and give it the
// content, by copy_file_range so that a file system that can share extents does; the write-back
// of each file starts beside the copy as it is written (BackgroundFlush), so the flush a caller
// makes afterwards has little left to write.
// Files only in the target stay. Nothing in the target is
// written through a symbolic link. Returns the links that were skipped because they lead out of
// the source folder, as paths relative to it. A stop request ends the copy between files (kStopped).
// A source entry that vanishes during the copy is left out or fails it ("lstat %s: no such file
// or directory"), as `vanished` says.
// threads: how many workers create and fill the files (0: one per processor the program may run
// on); what is copied, and the first error in walk order, do not depend on how many.
Result<std::vector<std::string>> copyTree(const std::string& source, const std::string& target,
                                          std::stop_token stop = {}, Vanished vanished = Vanished::Skip,
                                          unsigned threads = 0);
// The same into the folder targetFd, which stays open: nothing is reached by the target's path.
Result<std::vector<std::string>> copyTreeInto(const std::string& source, int targetFd, std::stop_token stop = {},
                                              Vanished vanished = Vanished::Skip, unsigned threads = 0);
// The same from the folder open at sourceFd, read through that descriptor whatever its path names
// meanwhile; texts name it shownSource.
Result<std::vector<std::string>> copyTree(int sourceFd, const std::string& shownSource, const std::string& target,
                                          std::stop_token stop = {}, Vanished vanished = Vanished::Skip,
                                          unsigned threads = 0);

// The sum of the sizes of every entry below the folder that is not a folder (a link counts with
// its own size); what cannot be read is left out, so this never fails.
int64_t dirSize(const std::string& folder);

// Makes (or opens) the folder name in dirFd (0755 before the umask), never through a link.
Result<files::Fd> makeFolderAt(int dirFd, const std::string& name, const std::string& shown);

// Folders below the folder rootFd, made as they are asked for (0755 before the umask) and never
// through a link: a link on the way fails as "mkdir %s: not a directory". The last one stays
// open, since entries of one folder mostly follow each other.
class Folders {
 public:
  explicit Folders(int rootFd) : rootFd_(rootFd) {}
  // The folder rel ("/" separated, clean); "" and "." are the root.
  Result<int> get(const std::string& rel);

 private:
  int rootFd_;
  files::Fd cached_;
  std::string cachedRel_;
};

// Starts the write-back of what a copy or an unpacking writes, on a thread beside the writers, as
// soon as each piece is written, so that the flush the work must make once it is done (syncfs)
// finds little left: writing and flushing overlap rather than follow each other, and no writer
// waits on the disk for it while the flushers keep up. It is no flush: it waits for nothing and
// writes neither sizes nor names, and what it fails to start is left for that flush, which
// reports every failure.
class BackgroundFlush {
 public:
  // The pieces a large file is handed over in while it is written.
  static constexpr off_t kPiece = off_t{8} << 20;

  // threads flushers start what is handed over: as many as there are writers, since starting
  // a small file's write-back (allocating its blocks) costs about as much as writing it.
  explicit BackgroundFlush(unsigned threads = 1);
  // Drops what it has not started yet.
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Hands over [from, from + len) of the file open at fd (len 0: to its end), which it
  // duplicates, so the caller closes fd as it would. From any thread. Beyond a bounded backlog,
  // the caller starts it itself.
  void written(int fd, off_t from = 0, off_t len = 0);

 private:
  struct Piece {
    int fd;
    off_t from, len;
  };
  void run(std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any due_;
  std::deque<Piece> backlog_;  // guarded by mu_
  std::vector<std::jthread> threads_;  // last: they run on the members above
};

// Hands what one file's writer writes to a BackgroundFlush (when there is one), in pieces of
// kPiece while it grows and the rest once it is whole.
class FileWriteBack {
 public:
  FileWriteBack(BackgroundFlush* flush, int fd) : flush_(flush), fd_(fd) {}
  void wrote(off_t end);  // the file now reaches end
  void whole();

 private:
  BackgroundFlush* flush_;
  int fd_;
  off_t handed_ = 0, end_ = 0;
};

// Copies the whole content of in to out from their current offsets; what it writes is handed to
// flush, when given.
Status copyContent(int in, int out, std::string_view shown, BackgroundFlush* flush = nullptr);

// "{first}, {second}, …": at most five relative paths, then ", …" when there were more.
std::string listSkipped(const std::vector<std::string>& rels);

}  // namespace mavol::archive
