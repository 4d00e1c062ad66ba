/*
 * Checks that an archive will fit before it is unpacked, and writes entry data without letting an
 * entry outgrow its header. The room checks sum the declared sizes in a first pass over the
 * headers, or take a sum from the caller, and compare it with the answer of the free-space probe.
 * writeEntryData then holds each data block to the same declared size, so the sum that was checked
 * also bounds what it writes. The probe is the one piece of state shared between calls.
 */
#include "archive/unpack.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

namespace {

Result<uint64_t> statvfsFree(const std::string& folder) {
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) != 0) return fail(files::errnoText("statvfs", folder, errno));
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

// Atomic, since a check on one thread may load it while setFreeSpaceProbe stores another.
std::atomic<FreeSpaceProbe> freeSpaceProbe{statvfsFree};

std::string sizeText(uint64_t n) {
  if (n < 1048576) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

}  // namespace

// An unset or negative size counts as 0, so writeEntryData refuses the first byte such an entry
// delivers.
uint64_t declaredSize(archive_entry* entry) {
  if (!archive_entry_size_is_set(entry)) return 0;
  const la_int64_t n = archive_entry_size(entry);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Compares with the room left, since adding first could wrap: with total 5 below the maximum, an n
// of 10 gives the maximum.
uint64_t addDeclared(uint64_t total, uint64_t n) {
  return n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
}

Error readerError(::archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg && *msg ? msg : "read archive: unknown error");
}

Result<Reader> openReader(const std::string& path, Format format) {
  Reader a(archive_read_new(), archive_read_free);
  if (!a) return fail("read archive: out of memory");
  if (format == Format::Zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(readerError(a.get()));
  return a;
}

void setFreeSpaceProbe(FreeSpaceProbe probe) { freeSpaceProbe = probe ? probe : statvfsFree; }

namespace {

Result<uint64_t> declaredTotal(const std::string& archivePath, Format format) {
  auto a = openReader(archivePath, format);
  if (!a) return fail(a.error());
  uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable header, so only worse results end the pass.
    if (r < ARCHIVE_WARN) return fail(readerError(a->get()));
    total = addDeclared(total, declaredSize(entry));
  }
  return total;
}

// `probed` is the name the probe asks about; texts name `shown`.
Status room(uint64_t total, const std::string& probed, const std::string& shown, std::string_view what) {
  auto free = freeSpaceProbe.load()(probed);
  if (!free) return fail(free.error());
  // A total equal to the free space passes.
  if (total > *free)
    return fail(fmt::format("not enough free space: {} {} and {} has {} free", what, sizeText(total), shown,
                            sizeText(*free)));
  return ok();
}

}  // namespace

Status checkRoom(const std::string& archivePath, Format format, const std::string& folder) {
  auto total = declaredTotal(archivePath, format);
  if (!total) return fail(total.error());
  return checkRoomFor(*total, folder);
}

Status checkRoom(const std::string& archivePath, Format format, int folderFd, const std::string& shown) {
  auto total = declaredTotal(archivePath, format);
  if (!total) return fail(total.error());
  return checkRoomFor(*total, folderFd, shown);
}

Status checkRoomFor(uint64_t total, const std::string& folder, std::string_view what) {
  return room(total, folder, folder, what);
}

Status checkRoomFor(uint64_t total, int folderFd, const std::string& shown, std::string_view what) {
  // The probe gets a path that goes through the descriptor, while the error text keeps the
  // readable name.
  return room(total, files::heldPath(folderFd), shown, what);
}

Status writeEntryData(::archive* a, archive_entry* entry, int fd, std::string_view shown,
                      const std::function<bool()>& stopped, BackgroundFlush* flush) {
  const uint64_t declared = declaredSize(entry);
  FileWriteBack back(flush, fd);
  while (true) {
    if (stopped && stopped()) return fail(std::string(kNotFinished));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) {
      back.whole();
      return ok();
    }
    // A warning here is a CRC mismatch or a short entry: the data is not what was archived.
    if (r != ARCHIVE_OK) return fail(readerError(a));
    // The offset is checked first, as the subtraction could wrap otherwise. With 100 declared, a
    // block of 20 at offset 90 is refused because only 10 remain.
    if (offset < 0 || static_cast<uint64_t>(offset) > declared || size > declared - static_cast<uint64_t>(offset))
      return fail(largerThanDeclared(shown));
    if (auto w = writeAt(fd, static_cast<const char*>(buf), size, static_cast<uint64_t>(offset), shown); !w)
      return w;
    back.wrote(static_cast<off_t>(offset + static_cast<la_int64_t>(size)));
  }
}

Status writeAt(int fd, const char* p, size_t n, uint64_t offset, std::string_view shown) {
  for (size_t done = 0; done < n;) {
    // The place comes from the argument, not from the descriptor's own offset. If 10 bytes at
    // offset 100 are cut short after 4, the next turn writes 6 at 104.
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("write", shown, errno));
    }
    done += static_cast<size_t>(w);
  }
  return ok();
}

Error largerThanDeclared(std::string_view shown) {
  return Error(fmt::format("archive entry {} is larger than it declares", shown));
}

Error unsafePath(std::string_view name) { return Error(fmt::format("unsafe path in archive: {}", name)); }
Error unsafeLink(std::string_view name) { return Error(fmt::format("unsafe link in archive: {}", name)); }

bool isDownwardLink(std::string_view target) {
  if (target.empty() || paths::isAbsolute(target) || paths::clean(target) == ".") return false;
  // A ".." refuses the target even where it would cancel out: in "a/../b", a could itself be a
  // link that leads elsewhere.
  for (const auto& part : split(target, "/"))
    if (part == "..") return false;
  return true;
}

}  // namespace mavol::archive
