#pragma once
// Archives built to reach out of the folder they unpack into, or to unpack to more than they
// weigh: one list for every unpacker (the backup restore, the Bedrock unzip, the SteamCMD
// unpack), each case saying what each of them answers. Whatever the answer, nothing outside the
// folder changes and no link the unpacking leaves in the folder leads out of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "archive/tree_fixture.hpp"
#include "archive/unpack.hpp"
#include "support/installpeers/install_peers.hpp"

namespace mavol::testing {

enum class Unpacker { Restore, Install, SteamCMD };

struct HostileArchive {
  std::string what;
  // In a link target, "{root}" stands for the folder's absolute path.
  std::vector<ArchiveEntry> entries;
  // Links the folder already holds: name → target, "{outside}" standing for the outside folder.
  std::map<std::string, std::string> folderLinks;
  // Zip only: every copy of the first entry's size in the archive is made to say this.
  int64_t declaredSize = -1;
  uint64_t freeBytes = std::numeric_limits<uint64_t>::max();
  // What the restore, the install and the SteamCMD unpack answer: "" when the archive applies,
  // else a part of the error; "-" where the case does not apply (a tar cannot misstate a size).
  std::string restore, install, steamcmd;
  std::map<std::string, std::string> files;  // what the folder holds after an unpacking that applies
};

inline std::vector<HostileArchive> hostileArchives() {
  using E = ArchiveEntry;
  const std::string big(1048573, '\0');
  return {
      {.what = "link through a link made earlier",
       .entries = {{E::File, "sub/f", "in sub"}, {E::Symlink, "a", "", 0777, "sub"},
                   {E::Symlink, "b", "", 0777, "a/f"}},
       .restore = "unsafe link in archive: b"},
      {.what = "link through a link made later",
       .entries = {{E::Symlink, "b", "", 0777, "a/f"}, {E::Symlink, "a", "", 0777, "sub"}},
       .restore = "unsafe link in archive: b"},
      {.what = "link through a link the folder holds",
       .entries = {{E::Symlink, "l", "", 0777, "ext/secret.txt"}},
       .folderLinks = {{"ext", "{outside}"}},
       .restore = "unsafe link in archive: l"},
      {.what = "absolute link target inside",
       .entries = {{E::Symlink, "l", "", 0777, "{root}/keep.txt"}},
       .restore = "unsafe link in archive: l"},
      {.what = "dot-dot in link targets",
       .entries = {{E::Dir, "d/e/"}, {E::Symlink, "d/e/up", "", 0777, ".."},
                   {E::Symlink, "d/e/out", "", 0777, "up/../../outside/secret.txt"}},
       .restore = "unsafe link in archive: d/e/up"},
      {.what = "link to its own folder",
       .entries = {{E::Symlink, "sub/here", "", 0777, "."}},
       .restore = "unsafe link in archive: sub/here"},
      {.what = "link to a folder, then a file through it",
       .entries = {{E::Symlink, "l", "", 0777, "sub"}, {E::File, "l/x", "through"}},
       .restore = "mkdir l: not a directory",
       .install = "l: not a directory",
       .files = {{"l/x", "through"}}},
      {.what = "file entry replacing a link entry",
       .entries = {{E::Symlink, "l", "", 0777, "sub"}, {E::File, "l", "data"}},
       .restore = "open l: too many levels of symbolic links",
       .files = {{"l", "data"}}},
      {.what = "file over a link the folder holds",
       .entries = {{E::File, "cfg", "mine"}},
       .folderLinks = {{"cfg", "{outside}/secret.txt"}},
       .install = "unsafe path in archive: cfg",
       .files = {{"cfg", "mine"}}},
      {.what = "file through a link the folder holds",
       .entries = {{E::File, "linux32/steamclient.so", "lib"}},
       .folderLinks = {{"linux32", "{outside}"}},
       .restore = "unsafe path in archive: linux32",
       .install = "unsafe path in archive: linux32/steamclient.so",
       .steamcmd = "mkdir linux32: not a directory"},
      {.what = "hard links",
       .entries = {{E::Hardlink, "h", "", 0644, "../outside/secret.txt"},
                   {E::Hardlink, "h2", "", 0644, "/etc/passwd"}},
       .restore = "-", .install = "-"},
      {.what = "entry larger than it declares",
       .entries = {{E::File, "big.bin", big}},
       .declaredSize = 1000,
       .restore = "archive entry big.bin is larger than it declares",
       .install = "big.bin is larger than it declares",
       .steamcmd = "-"},
      {.what = "more than the free space",
       .entries = {{E::File, "world/level.dat", std::string(3000, 'w')}, {E::File, "b", std::string(3000, 'b')}},
       .freeBytes = 5999,
       .restore = "not enough free space: the archive unpacks to 6000 bytes and ",
       .install = "not enough free space",
       .steamcmd = "not enough free space"},
      {.what = "a backup the user made",
       .entries = {{E::Dir, "world/"}, {E::File, "world/level.dat", "new level"},
                   {E::File, "server.properties", "port=1"}, {E::Symlink, "latest", "", 0777, "world/level.dat"}},
       .freeBytes = 15,
       .files = {{"world/level.dat", "new level"}, {"server.properties", "port=1"}, {"keep.txt", "kept"}}},
  };
}

// Every little-endian 32-bit copy of an entry's size `from` in the zip (local header, data
// descriptor, central directory) says `to` instead; the data itself stays as it was.
inline void misstateZipSize(const std::string& archive, uint32_t from, int64_t to) {
  std::string bytes = readText(archive);
  const std::string was(reinterpret_cast<const char*>(&from), 4);
  const auto lie = static_cast<uint32_t>(to);
  int copies = 0;
  for (size_t at = 0; (at = bytes.find(was, at)) != std::string::npos; at += 4, ++copies)
    bytes.replace(at, 4, reinterpret_cast<const char*>(&lie), 4);
  ASSERT_GE(copies, 2);
  writeText(archive, bytes);
}

// One unpacking of a case: "srv" (holding keep.txt, the folder sub and the case's links) beside
// "outside" (holding secret.txt), the archive written, the free space the unpacking is told.
class HostileRun {
 public:
  HostileRun(const HostileArchive& c, Unpacker u) : case_(c), unpacker_(u) {
    folder = tmp_ / "srv";
    outside = tmp_ / "outside";
    writeText(folder + "/keep.txt", "kept");
    fs::create_directories(folder + "/sub");
    writeText(outside + "/secret.txt", "outside");
    for (const auto& [name, target] : c.folderLinks) {
      fs::create_symlink(replaced(target, "{outside}", outside), folder + "/" + name);
      known_.push_back(name);
    }
    auto entries = c.entries;
    for (auto& e : entries) e.target = replaced(e.target, "{root}", folder);
    archive = tmp_ / (u == Unpacker::SteamCMD ? "a.tar.gz" : "a.zip");
    if (u == Unpacker::SteamCMD) writeTarGz(archive, entries);
    else writeZip(archive, entries);
    if (c.declaredSize >= 0 && applies()) misstateZipSize(archive, entries.front().content.size(), c.declaredSize);
    before_ = treeState(folder);
    outsideBefore_ = treeState(outside);
    freeBytes().store(c.freeBytes);
    archive::setFreeSpaceProbe([](const std::string&) -> Result<uint64_t> { return freeBytes().load(); });
  }
  ~HostileRun() { archive::setFreeSpaceProbe(nullptr); }

  bool applies() const { return expected() != "-"; }

  void check(const Status& st) {
    const std::string& want = expected();
    if (want.empty()) {
      ASSERT_TRUE(st) << st.error().message;
      for (const auto& [rel, content] : case_.files) EXPECT_EQ(readText(folder + "/" + rel), content) << rel;
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message.find(want), std::string::npos) << st.error().message;
      // Every unpacker stages everything first.
      EXPECT_EQ(treeState(folder), before_);
    }
    EXPECT_EQ(treeState(outside), outsideBefore_);
    const fs::path real = fs::canonical(folder);
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(folder).string();
      if (!it->is_symlink() || std::find(known_.begin(), known_.end(), rel) != known_.end()) continue;
      std::error_code ec;
      const fs::path lands = fs::weakly_canonical(it->path(), ec);
      if (ec) continue;  // a loop reaches nowhere
      const auto inside = lands.lexically_relative(real);
      EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << rel << " leads to " << lands;
    }
  }

  std::string archive, folder, outside;

 private:
  static std::atomic<uint64_t>& freeBytes() {
    static std::atomic<uint64_t> n{0};
    return n;
  }
  static std::string replaced(std::string s, const std::string& from, const std::string& to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  }
  const std::string& expected() const {
    return unpacker_ == Unpacker::Restore ? case_.restore
           : unpacker_ == Unpacker::Install ? case_.install
                                             : case_.steamcmd;
  }
  const HostileArchive& case_;
  Unpacker unpacker_;
  TempDir tmp_;
  std::vector<std::string> known_;
  std::map<std::string, std::string> before_, outsideBefore_;
};

}  // namespace mavol::testing
