/*
 * Reads zip entries past libarchive in two steps: indexZip lists the entries that qualify, then a
 * ZipDataReader writes them out one by one. For each entry, write uses minizip only to confirm the
 * record and find where the data starts; the bytes come through pread on a second descriptor of
 * the same archive. Small entries go through whole, the rest through streamed, and both check size
 * and CRC. The reader keeps its handles, inflaters and buffers from one entry to the next, so its
 * entries must be handled one at a time.
 */
#include "archive/entry_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libdeflate.h>
#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "archive/unpack.hpp"

namespace mavol::archive {

namespace {

// Entries up to this size are inflated whole; each worker holds at most about twice this.
constexpr uint64_t kWholeBytes = uint64_t{1} << 20;
// Deflate's worst case: a stored block of up to 64 KiB costs 5 bytes more.
constexpr uint64_t packedBound(uint64_t size) { return size + size / 16384 * 5 + 64; }
// The pieces a large entry is read and written in.
constexpr size_t kPieceBytes = size_t{1} << 20;

constexpr uLong kEncrypted = 1;

// The current record's information and name; the name in buf (which holds the longest one a
// zip can have), "" when it cannot be read.
std::string_view nameAt(unzFile unz, unz_file_info64& info, std::vector<char>& buf) {
  // The view returned points into buf and lasts only until the next call with it. Its length comes
  // from the record, not from a NUL, as minizip adds none when a name fills the buffer.
  buf.resize(0xFFFF);
  if (unzGetCurrentFileInfo64(unz, &info, buf.data(), buf.size(), nullptr, 0, nullptr, 0) != UNZ_OK) return {};
  return {buf.data(), std::min<size_t>(info.size_filename, buf.size())};
}

Error wrongSize(uint64_t got, uint64_t want) {
  return Error(fmt::format("ZIP uncompressed data is wrong size (read {}, expected {})", got, want));
}
Error badCrc(uint32_t got, uint32_t want) {
  return Error(fmt::format("ZIP bad CRC: {:#x} should be {:#x}", got, want));
}
Error damaged() { return Error("ZIP decompression failed"); }

}  // namespace

// A name stays in the index only if exactly one record carries it and that record is usable. With
// "a" stored three times, the first is indexed, the second erases it and notes it in twice, and
// the third is skipped because of that note; without twice the third would be indexed again.
std::unordered_map<std::string, ZipEntryAt> indexZip(const std::string& path) {
  std::unordered_map<std::string, ZipEntryAt> index;
  unzFile unz = unzOpen64(path.c_str());
  if (!unz) return index;
  std::unordered_set<std::string> twice;
  std::vector<char> buf;
  for (int r = unzGoToFirstFile(unz); r == UNZ_OK; r = unzGoToNextFile(unz)) {
    unz_file_info64 info{};
    std::string name(nameAt(unz, info, buf));
    unz64_file_pos pos{};
    if (name.empty() || unzGetFilePos64(unz, &pos) != UNZ_OK) continue;
    if (twice.contains(name)) continue;
    if (index.contains(name)) {
      index.erase(name);
      twice.insert(std::move(name));
      continue;
    }
    const bool usable = !(info.flag & kEncrypted) &&
                        (info.compression_method == Z_DEFLATED || info.compression_method == 0);
    if (!usable) {
      twice.insert(std::move(name));  // left to libarchive, as a name met twice is
      continue;
    }
    index.emplace(std::move(name), ZipEntryAt{pos.pos_in_zip_directory, pos.num_of_file, info.compressed_size,
                                              info.uncompressed_size, static_cast<uint32_t>(info.crc),
                                              info.compression_method == Z_DEFLATED});
  }
  unzClose(unz);
  return index;
}

// Each handle is released on its own, since a failed opening can leave the inflater without
// minizip's reader or the reverse, and stream_ exists only once a large deflated entry has come.
ZipDataReader::~ZipDataReader() {
  if (unz_) unzClose(unz_);
  if (inflater_) libdeflate_free_decompressor(inflater_);
  if (stream_) inflateEnd(&*stream_);
}

// nullopt comes back only before anything is written to fd, so another reader can still start on
// it from offset 0. Once the record is confirmed, trouble is returned as a failed Status instead.
std::optional<Status> ZipDataReader::write(const ZipEntryAt& at, std::string_view name, int fd,
                                           std::string_view shown, const std::function<bool()>& stopped,
                                           BackgroundFlush* flush) {
  if (unusable_) return std::nullopt;
  if (!unz_) {
    fd_ = files::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    unz_ = fd_ ? unzOpen64(path_.c_str()) : nullptr;
    inflater_ = libdeflate_alloc_decompressor();
    if (!unz_ || !inflater_) {
      // Remembered, so that later entries go straight to libarchive without trying to open the
      // archive again.
      unusable_ = true;
      return std::nullopt;
    }
  }
  // The record must still say what it said when the archive was indexed, and the local header
  // agree with it (minizip checks that as it opens the entry); its data starts after that header.
  const unz64_file_pos pos{at.dirPos, at.number};
  if (unzGoToFilePos64(unz_, &pos) != UNZ_OK) return std::nullopt;
  unz_file_info64 info{};
  if (nameAt(unz_, info, name_) != name || info.compressed_size != at.packed || info.uncompressed_size != at.size ||
      info.crc != at.crc)
    return std::nullopt;
  int method = 0;
  // Opened raw (the last argument), as only the local header check and the data's offset are
  // wanted here; minizip inflates nothing. The offset has to be taken before the entry is closed.
  if (unzOpenCurrentFile2(unz_, &method, nullptr, 1) != UNZ_OK) return std::nullopt;
  const uint64_t dataAt = unzGetCurrentFileZStreamPos64(unz_);
  unzCloseCurrentFile(unz_);
  if (method != (at.deflated ? Z_DEFLATED : 0)) return std::nullopt;
  if (stopped && stopped()) return fail(std::string(kNotFinished));
  // Both sizes must be small. For 1 MiB the packed limit is 1048576 + 64 * 5 + 64 = 1048960 bytes;
  // an entry that declares little but packs more is streamed, so in_ never grows to its packed
  // size.
  if (at.size <= kWholeBytes && at.packed <= packedBound(kWholeBytes)) return whole(at, dataAt, fd, shown, flush);
  return streamed(at, dataAt, fd, shown, stopped, flush);
}

// Fills all n bytes or fails: a short read continues where it stopped, and the end of the file
// before n bytes means a truncated archive.
Status ZipDataReader::readAt(uint64_t pos, size_t n, char* into, std::string_view shown) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd_.get(), into + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("read", shown, errno));
    }
    if (r == 0) return fail("Truncated ZIP file data");
    got += static_cast<size_t>(r);
  }
  return ok();
}

// Nothing reaches fd until the size and CRC have both matched, unlike in streamed.
Status ZipDataReader::whole(const ZipEntryAt& at, uint64_t pos, int fd, std::string_view shown,
                            BackgroundFlush* flush) {
  const size_t size = static_cast<size_t>(at.size);
  // The buffers only grow, so out_ may be longer than this entry and still hold an earlier one's
  // bytes; everything below goes by size, not by out_.size().
  out_.resize(std::max(out_.size(), size));
  if (!at.deflated) {
    if (at.packed > at.size) return fail(largerThanDeclared(shown));
    if (at.packed < at.size) return fail(wrongSize(at.packed, at.size));
    if (auto st = readAt(pos, size, out_.data(), shown); !st) return st;
  } else if (at.packed > 0 || size > 0) {  // some writers give an empty file no Deflate data at all
    in_.resize(std::max(in_.size(), static_cast<size_t>(at.packed)));
    if (auto st = readAt(pos, static_cast<size_t>(at.packed), in_.data(), shown); !st) return st;
    size_t made = 0;
    // The output space is exactly the declared size, so running out of it means the data holds
    // more than declared. Since made is passed, data that ends early still counts as success and
    // is caught by the comparison after the switch.
    switch (libdeflate_deflate_decompress(inflater_, in_.data(), static_cast<size_t>(at.packed), out_.data(), size,
                                          &made)) {
      case LIBDEFLATE_SUCCESS:
        break;
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        return fail(largerThanDeclared(shown));
      default:
        return fail(damaged());
    }
    if (made != size) return fail(wrongSize(made, size));
  }
  const uint32_t crc = libdeflate_crc32(0, out_.data(), size);
  if (crc != at.crc) return fail(badCrc(crc, at.crc));
  if (auto st = writeAt(fd, out_.data(), size, 0, shown); !st) return st;
  FileWriteBack back(flush, fd);
  back.wrote(static_cast<off_t>(size));
  back.whole();
  return ok();
}

// Pieces are written before the CRC of the whole is known, so a failure can leave part of the
// entry in fd.
Status ZipDataReader::streamed(const ZipEntryAt& at, uint64_t pos, int fd, std::string_view shown,
                               const std::function<bool()>& stopped, BackgroundFlush* flush) {
  in_.resize(std::max(in_.size(), kPieceBytes));
  out_.resize(std::max(out_.size(), kPieceBytes));
  if (at.deflated) {
    if (!stream_) {
      stream_.emplace();
      *stream_ = {};
      // Negative window bits select raw Deflate, which is what a zip holds, without zlib's header
      // and checksum. If this fails, stream_ is emptied so that the destructor does not end a
      // stream that never began and the next large entry starts afresh.
      if (inflateInit2(&*stream_, -MAX_WBITS) != Z_OK) {
        stream_.reset();
        return fail(damaged());
      }
    } else if (inflateReset(&*stream_) != Z_OK) {
      return fail(damaged());
    }
  } else if (at.packed > at.size) {
    return fail(largerThanDeclared(shown));
  }
  FileWriteBack back(flush, fd);
  uint64_t readFrom = 0, written = 0;  // packed bytes taken, bytes made
  uint32_t crc = 0;
  auto emit = [&](const char* p, size_t n) -> Status {
    // written never passes at.size, so the subtraction cannot wrap. With 1500000 bytes declared, a
    // first piece of 1048576 leaves 451424, and a second piece longer than that is refused before
    // any of it is written.
    if (n > at.size - written) return fail(largerThanDeclared(shown));
    crc = libdeflate_crc32(crc, p, n);
    if (auto st = writeAt(fd, p, n, written, shown); !st) return st;
    written += n;
    back.wrote(static_cast<off_t>(written));
    return ok();
  };
  if (!at.deflated) {
    for (uint64_t from = 0; from < at.packed;) {
      if (stopped && stopped()) return fail(std::string(kNotFinished));
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, at.packed - from));
      if (auto st = readAt(pos + from, n, in_.data(), shown); !st) return st;
      from += n;
      if (auto st = emit(in_.data(), n); !st) return st;
    }
  } else {
    z_stream& z = *stream_;
    // An earlier entry that failed, or ended before its input did, may have left bytes counted
    // here, and inflateReset does not clear them.
    z.avail_in = 0;
    for (bool ended = false; !ended;) {
      // New input is read only when the last piece is used up. One piece may inflate to many
      // buffers of output, so several turns can pass without a read, and stopped is not asked in
      // those.
      if (z.avail_in == 0 && readFrom < at.packed) {
        if (stopped && stopped()) return fail(std::string(kNotFinished));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, at.packed - readFrom));
        if (auto st = readAt(pos + readFrom, n, in_.data(), shown); !st) return st;
        readFrom += n;
        z.next_in = reinterpret_cast<Bytef*>(in_.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out_.data());
      z.avail_out = static_cast<uInt>(out_.size());
      const int r = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR: no progress, which with all the data taken means its stream never ends.
      if (r == Z_STREAM_END) ended = true;
      else if (r != Z_OK) return fail(damaged());
      if (auto st = emit(out_.data(), out_.size() - z.avail_out); !st) return st;
    }
  }
  // emit has already refused any excess, so a difference here means the data came out short.
  if (written != at.size) return fail(wrongSize(written, at.size));
  if (crc != at.crc) return fail(badCrc(crc, at.crc));
  back.whole();
  return ok();
}

}  // namespace mavol::archive
