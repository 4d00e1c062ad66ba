// unzip_install: the direct installers' unzip against `unzip -q -o` of the same archive.
//
// Writes a zip of 2,000 entries, 200 MB in all (100 KiB each, Deflate, text of moderate
// redundancy), into a temporary folder, then unpacks it a few rounds with each, into fresh
// folders, alternating the order. Prints the median times and their ratio (ours / unzip).
//
//   unzip_install [entries] [rounds]     defaults 2000 and 3

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directinstall/directinstall.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using mavol::bench::median;

namespace {

constexpr size_t kEntrySize = 100 * 1024;

// Words drawn from a small vocabulary: compresses about as well as game data files do.
std::string content(std::mt19937& rng) {
  static const char* words[] = {"block", "entity", "chunk", "region", "player", "texture", "0x3f", "shader",
                                "mesh", "sound", "level", "spawn", "biome", "item", "craft", "light"};
  std::string s;
  s.reserve(kEntrySize);
  while (s.size() < kEntrySize) {
    s += words[rng() % 16];
    s += static_cast<char>('a' + rng() % 26);
    s += (rng() % 8 == 0) ? '\n' : ' ';
  }
  s.resize(kEntrySize);
  return s;
}

void writeArchive(const std::string& path, int entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  std::mt19937 rng(42);
  for (int i = 0; i < entries; ++i) {
    std::string data = content(rng);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, fmt::format("data/pack{:02}/file{:05}.bin", i % 40, i).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, i % 10 == 0 ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "mavol-unzip-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  mavol::archive::MoveGate moves;
  if (!moves.open((dir / "moves").string())) return 1;
  const std::string zip = (dir / "bench.zip").string();
  writeArchive(zip, entries);
  fmt::print("archive: {} entries, {:.0f} MB unpacked, {:.1f} MB on disk\n", entries,
             entries * double(kEntrySize) / 1e6, fs::file_size(zip) / 1e6);

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto runOurs = [&] {
      fs::path out = dir / fmt::format("ours{}", r);
      fs::create_directories(out);  // Install makes the folder before it unpacks
      auto t0 = Steady::now();
      auto st = mavol::directinstall::unzip(zip, out.string(), {}, {}, moves);
      ours.push_back(seconds(Steady::now() - t0));
      if (!st) {
        fmt::print(stderr, "unzip failed: {}\n", st.error().message);
        std::exit(1);
      }
      fs::remove_all(out);
    };
    auto runTheirs = [&] {
      fs::path out = dir / fmt::format("theirs{}", r);
      std::string cmd = fmt::format("unzip -q -o '{}' -d '{}'", zip, out.string());
      auto t0 = Steady::now();
      int rc = std::system(cmd.c_str());
      theirs.push_back(seconds(Steady::now() - t0));
      if (rc != 0) {
        fmt::print(stderr, "unzip -q -o failed\n");
        std::exit(1);
      }
      fs::remove_all(out);
    };
    if (r % 2 == 0) runOurs(), runTheirs();
    else runTheirs(), runOurs();
  }
  const double a = median(ours), b = median(theirs);
  fmt::print("installer unzip: {:.3f} s   unzip -q -o: {:.3f} s   ratio: {:.2f}\n", a, b, a / b);
  fs::remove_all(dir);
  return 0;
}
