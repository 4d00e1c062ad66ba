/*
 * Keeps records as files in one folder and works on them relative to a descriptor of it, not by
 * full path. The operations go through open(), which reopens the held folder after hold(), or else
 * finds it beneath its parent. Writing makes a missing folder, while listing and dropping take it
 * as holding nothing. The inode that list() gives with a record can go back to drop(), so that a
 * record replaced in between is kept.
 */
#include "common/records_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace mavol::files {

Status RecordsFolder::hold() {
  // open() makes only the last folder of the path, so its parents come first.
  if (auto made = makeDirs(paths::dirName(dir_), 0700); !made) return made;
  auto fd = open(true);
  if (!fd) return fail(fd.error());
  held_ = std::make_shared<const Fd>(std::move(*fd));
  return ok();
}

Result<Fd> RecordsFolder::open(bool create) const {
  if (held_) {
    // Opening "." gives a reading position of its own, which a dup of the held descriptor would
    // share. The create flag plays no part once the folder is held.
    const int fd = ::openat(held_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errnoText("open", dir_, errno));
    return Result<Fd>(std::in_place, fd);
  }
  const std::string parent = paths::dirName(dir_), base = paths::baseName(dir_);
  auto up = openFolder(parent);
  if (!up) return fail(up.error());
  bool made = false;
  if (create) {
    // A name that exists already is accepted here, whatever it is; the open below refuses a file
    // or a link.
    if (::mkdirat(up->get(), base.c_str(), 0700) == 0) made = true;
    else if (errno != EEXIST) return fail(errnoText("create", dir_, errno));
  }
  const int fd = ::openat(up->get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error e(errnoText("open", dir_, err));
    return fail(err == ENOENT ? Error(e.message, ErrorKind::NotFound) : e);
  }
  Fd out(fd);
  // A records folder made just now is named on the disk before a record in it can count.
  if (made)
    if (auto st = syncFolder(up->get(), parent); !st) return fail(st.error());
  return out;
}

Status RecordsFolder::write(const std::string& name, std::string_view text) const {
  auto dir = open(true);
  if (!dir) return fail(dir.error());
  return writeAtomicAt(dir->get(), name, text, 0600);
}

Status RecordsFolder::write(const std::string& name, const FillFunc& fill, std::optional<Error>* unsynced) const {
  auto dir = open(true);
  if (!dir) return fail(dir.error());
  return writeAtomicAt(dir->get(), name, fill, 0600, unsynced);
}

std::optional<std::vector<std::string>> RecordsFolder::names() const {
  auto dir = open(false);
  if (!dir) return std::nullopt;
  auto all = folderNames(::dup(dir->get()), dir_);
  if (!all) return std::nullopt;
  return std::move(*all);
}

Status RecordsFolder::drop(const std::string& name, ino_t only) const {
  auto dir = open(false);
  if (!dir) return dir.error().is(ErrorKind::NotFound) ? ok() : Status(fail(dir.error()));
  struct stat st;
  if (only != 0 && (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != only))
    return ok();
  // A name already gone still goes on to the sync, which covers a removal whose own sync failed
  // earlier.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(errnoText("remove", paths::join(dir_, name), errno));
  return syncFolder(dir->get(), dir_);
}

std::vector<RecordsFolder::Entry> RecordsFolder::list(std::string_view only) const {
  std::vector<Entry> out;
  auto dir = open(false);
  if (!dir) return out;
  std::vector<std::string> names;
  if (!only.empty()) {
    names.emplace_back(only);
  } else {
    auto all = folderNames(::dup(dir->get()), dir_);
    if (!all) return out;
    names = std::move(*all);
  }
  for (const auto& n : names) {
    if (isTempName(n)) continue;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    Fd fd(::openat(dir->get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    // Taken from the open descriptor, so the inode and the text read below are of the same file.
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;
    auto text = readRegularFd(std::move(fd), recordMax_);
    if (text.status != ReadStatus::Ok) continue;
    out.push_back(Entry{n, std::move(text.text), st.st_ino});
  }
  return out;
}

void RecordsFolder::clearCutWrites() const {
  auto dir = open(false);
  if (!dir) return;
  auto all = folderNames(::dup(dir->get()), dir_);
  if (!all) return;
  // Nothing is synced here: a temporary name that returns after a crash is still passed over by
  // list().
  for (const auto& n : *all)
    if (isTempName(n)) (void)::unlinkat(dir->get(), n.c_str(), 0);  // its write was cut: its work never began
}

}  // namespace mavol::files
