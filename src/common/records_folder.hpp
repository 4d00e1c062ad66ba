#pragma once
#include <sys/types.h>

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
  explicit RecordsFolder(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  Status write(const std::string& name, std::string_view text) const;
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
  // Removes what cut writes left (temporary names). Only where no other copy may be writing a
  // record at that moment: the start-up pass, alone on the data folder.
  void clearCutWrites() const;

 private:
  Result<Fd> open(bool create) const;
  std::string dir_;
};

}  // namespace mavol::files
