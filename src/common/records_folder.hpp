#pragma once
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace mavol::files {

// A folder of small records of the program's own work in the data folder (deletes, imports,
// creates under way), reached through no link. Each record is written atomically and synced, its
// folder named on the disk before any record in it counts; a read is capped, and a record whose
// write a cut left half-done is removed when the records are listed.
class RecordsFolder {
 public:
  // A record is a small file; anything larger than recordMax is not one of ours.
  explicit RecordsFolder(std::string dir, size_t recordMax = size_t{64} << 10)
      : dir_(std::move(dir)), recordMax_(recordMax) {}
  const std::string& dir() const { return dir_; }

  // Opens the folder once, made where it is missing (with its parents), and works through that
  // descriptor from then on: its path is not looked up again.
  Status hold();
  // The held folder; -1 before hold.
  int fd() const { return held_ ? held_->get() : -1; }

  Status write(const std::string& name, std::string_view text) const;
  // The same, its contents written by fill; with `unsynced`, as writeAtomicAt's.
  Status write(const std::string& name, const FillFunc& fill, std::optional<Error>* unsynced = nullptr) const;
  // Removes the record, the removal synced. With `only` (an inode from list()), only while the
  // name still holds that file: a record written anew meanwhile stays.
  Status drop(const std::string& name, ino_t only = 0) const;
  struct Entry {
    std::string name, text;
    ino_t ino = 0;
  };
  // The records in the order of their names; ones that cannot be read, or are larger than a
  // record is, are passed over. With `name`, that one record only.
  std::vector<Entry> list(std::string_view name = {}) const;
  // Every name in the folder, records or not; nullopt where it cannot be listed.
  std::optional<std::vector<std::string>> names() const;
  // Removes what cut writes left (temporary names). Only where no other copy may be writing a
  // record at that moment: the start-up pass, alone on the data folder.
  void clearCutWrites() const;

 private:
  // A descriptor of the folder of its own, so that no listing shares another's reading position.
  Result<Fd> open(bool create) const;
  std::string dir_;
  size_t recordMax_;
  std::shared_ptr<const Fd> held_;
};

}  // namespace mavol::files
