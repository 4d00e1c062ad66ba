#pragma once
// What every unpacking shares: the reader, the free-space check made before anything is written,
// the copy of an entry's data that stops at the size the entry declares, and the rule for the
// targets of link entries. An archive's sizes are the only bound on what it unpacks to, so they
// are held to: a small download must not fill the disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct archive;
struct archive_entry;

namespace mavol::archive {

enum class Format { Zip, TarGz };

using Reader = std::unique_ptr<::archive, int (*)(::archive*)>;

// Opens the archive; a zip is read by its central directory, so every entry declares its size
// and a truncated archive fails before anything is written.
Result<Reader> openReader(const std::string& path, Format format);
Error readerError(::archive* a);

// The bytes an unprivileged user may still write on the file system holding folder.
using FreeSpaceProbe = Result<uint64_t> (*)(const std::string& folder);
// Replaces the probe (tests); nullptr puts back the real one.
void setFreeSpaceProbe(FreeSpaceProbe probe);

// Reads the archive's headers once and refuses an archive whose entries declare more bytes than
// folder's file system has free: "not enough free space: the archive unpacks to %s and %s has
// %s free" (sizes below 1 MiB in bytes, "%d bytes", larger ones "%.1f MB").
Status checkRoom(const std::string& archivePath, Format format, const std::string& folder);
// The same refusal for `needed` bytes, which `what` says ("the archive unpacks to %s").
Status checkRoomFor(uint64_t needed, const std::string& folder,
                    std::string_view what = "the archive unpacks to");
// Both for the folder open at folderFd, shown as `shown`: the file system asked is the one that
// holds that folder, whatever its path names by now.
Status checkRoom(const std::string& archivePath, Format format, int folderFd, const std::string& shown);
Status checkRoomFor(uint64_t needed, int folderFd, const std::string& shown,
                    std::string_view what = "the archive unpacks to");

// The size the current entry declares; an entry that declares none may hold nothing.
uint64_t declaredSize(archive_entry* entry);
// Adds without overflow: a sum of declared sizes past the largest value stays there.
uint64_t addDeclared(uint64_t total, uint64_t n);

// Writes n bytes at offset of the file fd (shown as `shown`), retrying short writes.
Status writeAt(int fd, const char* p, size_t n, uint64_t offset, std::string_view shown);
// The refusal of entry data that goes past the size its header declares.
Error largerThanDeclared(std::string_view shown);

// Writes the current entry's data into fd at its offsets. Data past the size the entry declares
// is refused before it is written ("archive entry %s is larger than it declares"). When stopped
// answers yes between two blocks, the copy ends there with kNotFinished. What is written is
// handed to flush, when given (tree.hpp).
inline constexpr std::string_view kNotFinished = "stopped: another entry failed";
class BackgroundFlush;
Status writeEntryData(::archive* a, archive_entry* entry, int fd, std::string_view shown,
                      const std::function<bool()>& stopped = {}, BackgroundFlush* flush = nullptr);

// The refusals of an entry: "unsafe path in archive: %s", "unsafe link in archive: %s".
Error unsafePath(std::string_view name);
Error unsafeLink(std::string_view name);

// Whether a link entry's target can only lead down from the link's folder: relative, without a
// ".." element and not the folder itself. Whether it passes through another link is for the
// caller to check once it knows every link the unpacking makes.
bool isDownwardLink(std::string_view target);

}  // namespace mavol::archive
