#pragma once
// Whole-file reads, atomic writes, folder creation and removal, and how two folders stand.

#include <stdio.h>  // renameat2

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace mavol::files {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over (to fdopendir, say).
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

Result<std::string> readFile(const std::string& path);

// A file read whole only when it is a regular file of at most maxBytes. It is opened without
// blocking, so a pipe or a device standing in its place never holds the reader up nor pours
// into memory; fstat then tells what it is.
enum class ReadStatus {
  Ok,
  Absent,      // missing, unreadable, a folder, or (beneath a folder) reached by leaving it
  NotRegular,  // a pipe, socket or device
  TooLarge,
};
struct CappedRead {
  ReadStatus status = ReadStatus::Absent;
  std::string text;  // only with Ok
};
// rel beneath the folder rootFd (paths::openBeneath: no absolute name, no "..", no link that
// leads outside).
CappedRead readRegularBeneath(int rootFd, std::string_view rel, size_t maxBytes);
// A path whose last part is not followed when it is a link.
CappedRead readRegular(const std::string& path, size_t maxBytes);
// The file behind fd, opened with O_NONBLOCK (an invalid fd reads as Absent).
CappedRead readRegularFd(Fd fd, size_t maxBytes);

// Writes to a temporary file beside the target, fsyncs it, renames it over the target and fsyncs
// the folder. An existing target keeps its mode; a new one gets `mode`.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The same for `name` in the folder dirFd, with the content written by `fill` into the temporary
// file's descriptor (so a large copy can stream). Whatever stands at name is replaced and a
// symlink there is never followed; a regular file there keeps its mode, otherwise the new file
// gets `mode`. With `unsynced` given, a folder sync that fails once the file has its name does not
// fail the write (the file is there, whole): its error is left in *unsynced instead.
using FillFunc = std::function<Status(int fd)>;
Status writeAtomicAt(int dirFd, const std::string& name, const FillFunc& fill, mode_t mode = 0644,
                     std::optional<Error>* unsynced = nullptr);
Status writeAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode = 0644);

// A fresh temporary name beside `name` (".{name}.tmp-{8 hex digits}"), the form writeAtomicAt
// writes under, and whether a name has that form: what a write cut short leaves behind.
std::string tempNameFor(std::string_view name);
bool isTempName(std::string_view name);

// The first of nameFor(1), nameFor(2), … that nothing in the folder dirFd (shown as `dir`) holds,
// a link included.
Result<std::string> firstFreeName(int dirFd, std::string_view dir, const std::function<std::string(int)>& nameFor);

// Renames `from` in the folder dirFd to the first free name as firstFreeName finds it, never
// replacing anything (renameToFree): a name taken in between, by another copy of the program
// say, passes to the next. The name it took. `rename` is renameToFree's (tests replace it).
using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
Result<std::string> renameToFirstFree(int dirFd, std::string_view dir, const std::string& from,
                                      const std::function<std::string(int)>& nameFor,
                                      RenameAt2 rename = ::renameat2);

// As writeAtomicAt, under the name renameToFirstFree gives, which it returns. The temporary name
// is tempNameFor(nameFor(1)).
Result<std::string> writeAtomicToFree(int dirFd, std::string_view dir, const std::function<std::string(int)>& nameFor,
                                      const FillFunc& fill, mode_t mode = 0644,
                                      std::optional<Error>* unsynced = nullptr);
// The same with a fill that is told the temporary name it writes, for its errors to name.
using NamedFillFunc = std::function<Status(int fd, const std::string& tempName)>;
Result<std::string> writeAtomicToFree(int dirFd, std::string_view dir, const std::function<std::string(int)>& nameFor,
                                      const NamedFillFunc& fill, mode_t mode = 0644,
                                      std::optional<Error>* unsynced = nullptr);

// Flushes the file system holding fd to disk (syncfs): one call for a whole tree of new files.
Status syncFileSystem(int fd, std::string_view shown);
// fsyncs the folder dirFd, so that the names made or moved in it last; a file system that cannot
// sync a folder is no error.
Status syncFolder(int dirFd, std::string_view shown);

// Renames `from` to `to`, a name the caller found free, in the folder dirFd, never replacing
// anything there (RENAME_NOREPLACE). Where the file system refuses the flag (NFS, say) a file takes
// the name by link and unlink, and a folder by a rename over an empty folder made there exclusively,
// so that what another copy placed there meanwhile is never replaced. `rename` is renameat2 (tests
// replace it); messages name `shown`.
Status renameToFree(int dirFd, const std::string& from, const std::string& to, std::string_view shown,
                    RenameAt2 rename = ::renameat2);

// A lock on one file, which copies of the program on one data folder share: held shared by every
// copy for its life and exclusive by one for a while, or exclusive by one at a time. It is an open
// file description lock: it belongs to this object (not to the process, nor to a child made by fork
// once that execs), it turns from exclusive to shared at once, a refused attempt changes nothing,
// and the kernel drops it when the holder dies. A file system that refuses locks fails each
// attempt with ErrorKind::Unsupported.
class FileLock {
 public:
  FileLock() = default;
  // Opens (creating) the file at path; holds nothing yet. The name is the program's own: a link,
  // folder or pipe standing there is removed (never followed) and a file made in its place.
  static Result<FileLock> open(const std::string& path);
  // Takes it exclusive when nobody else holds it; false, holding what it held, when someone does.
  Result<bool> tryExclusive();
  // Holds it exclusive, once nobody else holds it.
  Status exclusive();
  // Holds it shared: from exclusive at once, otherwise once no exclusive holder is left.
  Status share();
  // Lets go of what it holds; the file stays open.
  void unlock();
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return bool(fd_); }

 private:
  Fd fd_;
  std::string path_;
};

// Takes fd's open file description lock on the whole file exclusive when nobody else holds it, as
// FileLock::tryExclusive does; false when someone does.
Result<bool> tryLockExclusive(int fd, std::string_view shown);

// Whether some open file description other than fd's holds a lock on any part of fd's file.
Result<bool> lockedByOther(int fd, std::string_view shown);

// Writes all of data to fd; errors name `what`.
Status writeAll(int fd, std::string_view data, std::string_view what);

// mkdir -p with the given mode for created folders.
Status makeDirs(const std::string& path, mode_t mode = 0755);

// Removes `name` in the folder dirFd with everything under it, never following a symlink: a link
// is removed itself. The walk holds a fixed number of descriptors and a few bytes per level, so
// no depth runs out of either. A missing name is no error; the first entry that cannot be removed
// ends the walk and is returned. `name` must be one plain entry: "", ".", ".." and names holding
// "/" or NUL are refused. `shown` names the target in messages.
Status removeTreeAt(int dirFd, std::string_view name, std::string_view shown);

bool exists(const std::string& path);
bool isDir(const std::string& path);

enum class FolderOverlap { None, Same, Inside, Holds };
// How folder stands to other, by identity along their real paths: the same folder, inside
// it, or holding it. None when either can't be resolved or does not exist.
FolderOverlap folderOverlap(const std::string& folder, const std::string& other);
// Whether a and b name one folder: the same path once cleaned, or the same folder reached now.
bool sameFolder(const std::string& a, const std::string& b);

// A folder's identity chain, found once so that comparing it with many others costs no system
// call: the nearest folder on its path that exists and each folder above that one up to the root,
// by identity (a link, a bind mount or another spelling of a path reaches the same folders) and by
// the name it has on the real path, then the names below it that do not exist yet (a folder still
// to be made). The names let a chain found before its folder was made meet one found after.
struct FolderChain {
  std::vector<std::pair<dev_t, ino_t>> ids;  // nearest first; empty when the path can't be resolved
  std::vector<std::string> names;            // beside ids: each one's name in the folder above ("" for the root)
  std::vector<std::string> missing;          // top down
};
FolderChain folderChain(const std::string& folder);
// As folderOverlap above, for chains; a folder still to be made stands by its names.
FolderOverlap folderOverlap(const FolderChain& folder, const FolderChain& other);

// A folder as it is known across reboots: its volume's UUID, its file system's id (statfs f_fsid)
// and its inode. The device number is no part of it: disks can be numbered anew at any boot, and
// on XFS (as on many others) f_fsid is only the device number, so it is no id of the volume there.
// The UUID comes from the kernel (FS_IOC_GETFSUUID), else from the device (its superblock, where
// it may be read, or the links udev keeps by UUID); "" where none tells (tmpfs, network and FUSE
// file systems, a kernel and a device that can't say). Then f_fsid stands for it, as it did in
// identities stored before volumes were known.
//
// A file system that keeps nothing lasting (FUSE numbers its inodes as it goes, so two shares
// mounted in turn at one path read alike; and one with neither a volume nor an f_fsid leaves the
// inode alone) tells no folder apart: there the id in Mavol's marker file at the folder's top
// (folderMarker) stands for the rest, where one is written.
struct FolderIdentity {
  std::string volume;  // lower-case hex digits and dashes; "" where unknown
  uint64_t fsid = 0;   // 0 where the file system reports none: then only the inode tells
  uint64_t ino = 0;
  // Of a folder looked at now, never stored: its f_fsid is its device number.
  bool fsidIsDevice = false;
  // Of a folder looked at now: false where its file system keeps no lasting identity.
  bool lasting = true;
  std::string marker;  // the marker's id, which alone decides where it is set; "" for none
  bool operator==(const FolderIdentity& o) const {
    return volume == o.volume && fsid == o.fsid && ino == o.ino && marker == o.marker;
  }
};
// The folder's identity; where its file system keeps no lasting one, with the marker's id read
// through fd where the folder holds a marker.
Result<FolderIdentity> folderIdentity(int fd, std::string_view shown);
// Whether the stored identity names the folder looked at now. A marker's id, where either has
// one, decides alone. Where both know their volume, the volume and the inode decide, and f_fsid
// too unless it is only the device number (btrfs tells its subvolumes, whose roots share an
// inode, apart by it). Where either lacks one, f_fsid and the inode decide, as they always did.
bool identifies(const FolderIdentity& stored, const FolderIdentity& now);
// "<fsid>:<ino>" in decimal where no volume is known, else "<volume>:<fsid>:<ino>", and
// "marker:<id>" for a marker's; and back (every form); nullopt for anything else.
std::string identityText(const FolderIdentity& id);
std::optional<FolderIdentity> parseIdentity(std::string_view text);

// The marker file at the top of a folder whose file system keeps no lasting identity: one line,
// a random id of 32 lower-case hex digits.
inline constexpr std::string_view kFolderMarkerName = ".mavol-folder-id";
// The id of the marker in the folder fd, read through fd (a link, a pipe or a large file at its
// name is none); "" where there is none.
std::string folderMarker(int fd);
// Writes a new marker with a fresh id in the folder fd (atomically, synced), replacing any
// there; the id.
Result<std::string> writeFolderMarker(int fd, std::string_view shown);
// The UUID of the volume on a block device, from its superblock where it may be read, else from
// udev's links; "" where neither tells.
std::string deviceVolume(dev_t device);

// The folder open at fd by its magic link ("/proc/self/fd/<n>"): a name by which this process
// reaches that very folder, even once its path names another. For work below a module that
// takes paths; texts the user sees name the folder by its own path, never by this one.
std::string heldPath(int fd);
// Where the kernel says what fd stands for is now (its magic link read).
Result<std::string> pathOf(int fd);

// "errno text" for messages: "open /x: no such file or directory" style (lower-case strerror).
std::string errnoText(std::string_view op, std::string_view path, int err);

}  // namespace mavol::files
