// backup_archive: backups, restores and snapshots of one generated tree against the standard
// tools run beside them on the same tree, page cache warm, the median of three rounds each.
//
//   zipDir            against  zip -r -6 -q      (also: archive size against zip's, unzip -t)
//   unzipInto         against  unzip -q          (into an empty folder; also with sync -f, and the
//                                                memory the restore grows by)
//   copyTree+dirSize  against  cp -a             (what a snapshot does)
//
// A backup's archive is written as the program writes it (a temporary file, flushed, renamed to its
// name, its folder flushed), every round started with nothing left to write (sync); it is timed as
// it is and with the flushes switched off (sync_switch.hpp), as durable/fast.
//
// The tree (fixed seed, about 1 GB): 30,000 files of 1–32 KiB of text-like data in 300 folders,
// and four 128 MiB files of random blocks between repeating ones.
//
//   backup_archive [--cores N] [--dir DIR] [--small-files N] [--big-mib N]
//     --cores pins the process (and the tools it runs) to the first N processors it may use,
//     4 by default; --dir is where the tree and the copies go (default the temporary folder).

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync_switch.hpp"
#include "timing.hpp"

#include "archive/restore.hpp"
#include "archive/tree.hpp"
#include "archive/zip.hpp"
#include "common/files.hpp"

using namespace mavol;
namespace fs = std::filesystem;

namespace {

void pinCores(unsigned n) {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&chosen);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  unsigned taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &allowed)) CPU_SET(c, &chosen), ++taken;
  ::sched_setaffinity(0, sizeof chosen, &chosen);
}

const char* kWords[] = {"the", "server", "world", "player", "block", "chunk", "config", "level",
                        "spawn", "region", "entity", "inventory", "item", "north", "= true",
                        "= 42", "mod", "save", "\n", "\n", "{", "}", "  ", "timestamp", "0.5"};

std::string textLike(std::mt19937& rng, size_t n) {
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 7 ? ' ' : '\n';
    if (rng() % 50 == 0) s += std::to_string(rng());
  }
  s.resize(n);
  return s;
}

std::string mixed(std::mt19937& rng, size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    const size_t block = std::min<size_t>(64 * 1024, n - s.size());
    if (rng() % 2) {
      for (size_t i = 0; i < block; i += 4) {
        uint32_t v = rng();
        s.append(reinterpret_cast<const char*>(&v), std::min<size_t>(4, block - i));
      }
    } else {
      const std::string pattern = textLike(rng, 512);
      for (size_t i = 0; i < block; i += pattern.size()) s.append(pattern, 0, std::min(pattern.size(), block - i));
    }
  }
  return s;
}

void generate(const std::string& root, int smallFiles, int bigMiB) {
  std::mt19937 rng(20240309);
  for (int i = 0; i < smallFiles; ++i) {
    const std::string dir = fmt::format("{}/region{:03}/sub{}", root, i % 300, i % 3);
    if (i < 900) fs::create_directories(dir);
    std::ofstream(fmt::format("{}/file{:05}.txt", dir, i), std::ios::binary)
        << textLike(rng, 1024 + rng() % (31 * 1024));
  }
  for (int i = 0; i < 4; ++i)
    std::ofstream(fmt::format("{}/world{}.dat", root, i), std::ios::binary)
        << mixed(rng, size_t(bigMiB) << 20);
}

// A field of /proc/self/status in KiB: VmRSS, the resident set, or VmHWM, its peak since resetPeak.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

using bench::check;
using bench::median3;
using bench::sh;

int main(int argc, char** argv) {
  unsigned cores = 4;
  std::string base = fs::temp_directory_path().string();
  int smallFiles = 30000, bigMiB = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--cores") cores = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--small-files") smallFiles = std::atoi(argv[i + 1]);
    else if (a == "--big-mib") bigMiB = std::atoi(argv[i + 1]);
  }
  pinCores(cores);
  std::string work = base + "/mavol-bench-XXXXXX";
  check(::mkdtemp(work.data()) != nullptr, "mkdtemp");
  const std::string tree = work + "/tree";
  generate(tree, smallFiles, bigMiB);
  bench::warmPageCache(tree);
  fmt::print("tree: {} files, {:.0f} MiB; cores used: {}; chunk {} KiB\n", smallFiles + 4,
             archive::dirSize(tree) / 1048576.0, archive::usableCores(), archive::kChunkBytes / 1024);

  const std::string ours = work + "/ours.zip", theirs = work + "/zip.zip";
  const double tZip = median3([&] { fs::remove(theirs), bench::settle(); },
                              [&] { sh("cd " + tree + " && zip -r -6 -q " + theirs + " ."); });
  const double tZipSynced = median3([&] { fs::remove(theirs), bench::settle(); },
                                    [&] { sh("cd " + tree + " && zip -r -6 -q " + theirs + " . && sync -f " + theirs); });
  const int workFd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(workFd >= 0, "open the work folder");
  auto backup = [&] {
    auto name = files::writeAtomicToFree(workFd, work, [](int n) { return fmt::format("ours-{}.zip", n); },
                                         [&](int fd) -> Status {
                                           auto z = archive::zipDir(tree, fd, ours);
                                           if (!z) return fail(z.error());
                                           return ok();
                                         });
    check(name.has_value() && *name == "ours-1.zip", "zipDir");
  };
  auto noBackup = [&] {
    fs::remove(work + "/ours-1.zip");
    bench::settle();
  };
  const long flushesBefore = bench::flushCalls();
  const double tDurable = median3(noBackup, backup);
  check(bench::flushCalls() > flushesBefore, "the flush switch saw the flushes");
  const double cpu0 = cpuSeconds();
  double tOurs = 0;
  {
    bench::FlushesOff off;
    tOurs = median3(noBackup, backup);
  }
  const double cpuPerRun = (cpuSeconds() - cpu0) / 3;
  fs::rename(work + "/ours-1.zip", ours);
  sh("unzip -tq " + ours + " > /dev/null");
  const double sizeRatio = double(fs::file_size(ours)) / double(fs::file_size(theirs));
  fmt::print("zipDir {:.2f} s, zip -r -6 {:.2f} s: ratio {:.3f} (target <= 0.33); size {:.3f} x zip's "
             "(target <= 1.05); unzip -t passed; processor time {:.1f} s a run, {:.1f} cores busy\n",
             tOurs, tZip, tOurs / tZip, sizeRatio, cpuPerRun, cpuPerRun / tOurs);
  fmt::print("backup on the disk {:.2f} s, zipDir without flushes {:.2f} s: durable/fast = {:.2f}; "
             "ratio {:.3f} to zip -r -6, {:.3f} to zip -r -6 and sync -f ({:.2f} s)\n",
             tDurable, tOurs, tDurable / tOurs, tDurable / tZip, tDurable / tZipSynced, tZipSynced);
  ::close(workFd);

  const std::string into = work + "/restored";
  auto empty = [&] {
    fs::remove_all(into);
    fs::create_directories(into);
  };
  archive::MoveGate moves;
  check(moves.open(work + "/moves").has_value(), "open move records");
  const double tUnzip = median3(empty, [&] { sh("unzip -q " + ours + " -d " + into); });
  // The restore is on disk when it returns; this baseline is too.
  const double tUnzipSynced = median3(empty, [&] { sh("unzip -q " + ours + " -d " + into + " && sync -f " + into); });
  // The memory a restore takes beyond what the process held before it: the peak resident set
  // (reset before each run) less the resident set at its start, the largest of the runs.
  long rssBefore = 0, growthKiB = 0;
  const double tRestore = median3(
      [&] {
        empty();
        resetPeak();
        rssBefore = statusKiB("VmRSS:");
      },
      [&] {
        check(archive::unzipInto(ours, into, moves).has_value(), "unzipInto");
        growthKiB = std::max(growthKiB, statusKiB("VmHWM:") - rssBefore);
      });
  // The entries are inflated in parallel, a worker a processor.
  const double syncedTarget = archive::usableCores() >= 4 ? 0.30 : 0.5;
  fmt::print("restore {:.2f} s, unzip -q {:.2f} s: ratio {:.3f} (target <= 1.0)\n", tRestore, tUnzip,
             tRestore / tUnzip);
  fmt::print("restore {:.2f} s, unzip -q and sync -f {:.2f} s: ratio {:.3f} (target <= {:.2f} on {} cores)\n",
             tRestore, tUnzipSynced, tRestore / tUnzipSynced, syncedTarget, archive::usableCores());
  fmt::print("restore memory growth {:.1f} MiB for an archive of {:.0f} MiB (target <= 64 MiB: it grows with the "
             "workers, not the archive)\n",
             growthKiB / 1024.0, fs::file_size(ours) / 1048576.0);

  const std::string copy = work + "/copy";
  auto noCopy = [&] { fs::remove_all(copy); };
  const double tCp = median3(noCopy, [&] { sh("cp -a " + tree + " " + copy); });
  const double tSnap = median3(noCopy, [&] {
    check(archive::copyTree(tree, copy).has_value(), "copyTree");
    (void)archive::dirSize(copy);
  });
  fmt::print("snapshot {:.2f} s, cp -a {:.2f} s: ratio {:.3f} (target <= 1.0)\n", tSnap, tCp,
             tSnap / tCp);
  fs::remove_all(work);
  return 0;
}
