#pragma once
// A zip entry's data read straight from the archive, beside libarchive, which reads the headers:
// libarchive inflates through a streaming inflater a block at a time, while an entry's raw
// Deflate data with its sizes known from the central directory (read by minizip) can be inflated
// whole in memory by libdeflate, several times faster. A small entry is inflated whole, a large
// one streamed through zlib in pieces (memory stays bounded per worker), a stored one copied; the
// CRC is checked either way, and data past the size the entry declares is refused before it is
// written, as libarchive's reading is held to it (unpack.hpp). An entry this does not take
// (encrypted, another method, a name the central directory holds twice, a local header that
// disagrees with it) is left to libarchive.

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

struct libdeflate_decompressor;

namespace mavol::archive {

class BackgroundFlush;

// Where an entry's record stands in the central directory, and what it says.
struct ZipEntryAt {
  uint64_t dirPos = 0, number = 0;  // minizip's position of the record
  uint64_t packed = 0, size = 0;    // compressed and declared sizes
  uint32_t crc = 0;
  bool deflated = false;            // else stored
};

// The entries of the zip at path that can be read straight, by their names as the archive holds
// them; empty when minizip cannot read the archive (libarchive then reads every entry).
std::unordered_map<std::string, ZipEntryAt> indexZip(const std::string& path);

// One worker's reading of entries: not shared between threads.
class ZipDataReader {
 public:
  explicit ZipDataReader(std::string path) : path_(std::move(path)) {}
  ~ZipDataReader();
  ZipDataReader(const ZipDataReader&) = delete;
  ZipDataReader& operator=(const ZipDataReader&) = delete;

  // Writes the data of the entry named `name`, found at `at`, into fd from offset 0, handing what
  // it writes to flush (when given); nullopt, with nothing written, when libarchive is to read
  // it. stopped is asked between pieces, as writeEntryData does.
  std::optional<Status> write(const ZipEntryAt& at, std::string_view name, int fd, std::string_view shown,
                              const std::function<bool()>& stopped, BackgroundFlush* flush);

 private:
  Status readAt(uint64_t pos, size_t n, char* into, std::string_view shown);
  Status whole(const ZipEntryAt& at, uint64_t pos, int fd, std::string_view shown, BackgroundFlush* flush);
  Status streamed(const ZipEntryAt& at, uint64_t pos, int fd, std::string_view shown,
                  const std::function<bool()>& stopped, BackgroundFlush* flush);

  std::string path_;
  void* unz_ = nullptr;  // minizip's reader, opened at the first entry
  files::Fd fd_;
  bool unusable_ = false;
  libdeflate_decompressor* inflater_ = nullptr;
  std::optional<z_stream> stream_;
  std::vector<char> in_, out_, name_;
};

}  // namespace mavol::archive
