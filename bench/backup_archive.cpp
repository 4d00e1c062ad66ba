// backup_archive: backups, restores and snapshots of one generated tree against the standard
// tools run beside them on the same tree, page cache warm, the median of three rounds each.
//
//   zipDir            against  zip -r -6 -q      (also: archive size against zip's, unzip -t)
//   unzipInto         against  unzip -q          (into an empty folder; also with sync -f, and the
//                                                memory the restore grows by), and against
//                     unzip -q -o and sync -f    over a folder holding the same tree, whose files
//                                                it replaces, as a user's restore does
//   snapshot          against  cp -a and sync -f (copyTree, the flush a snapshot makes, dirSize;
//                                                also without flushes against cp -a)
//   restoreTree       against  cp -a and sync -f (a rollback into an empty folder)
//
// A backup's archive is written as the program writes it (a temporary file, flushed, renamed to its
// name, its folder flushed), every round started with nothing left to write (sync); it is timed as
// it is and with the flushes switched off (sync_switch.hpp), as durable/fast. Restores and
// rollbacks print where their time goes (plan, writing the stage, its flush, the renames, the flush
// after them, clean-up) beside the baseline's own two parts: the tool, then sync -f. That sync -f
// alone is how long the disk takes to write the tree, the floor of anything that must be on the
// disk when it answers.
//
// The tree (fixed seed, about 1 GB): 30,000 files of 1–32 KiB of text-like data in 300 folders,
// and four 128 MiB files of random blocks between repeating ones.
//
//   backup_archive [--cores N] [--dir DIR] [--small-files N] [--big-mib N] [--only zip|restore|snapshot]
//     --cores pins the process (and the tools it runs) to the first N processors it may use,
//     4 by default; --dir is where the tree and the copies go (default the temporary folder);
//     --only runs one part (snapshot: the snapshot and the rollback).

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
#include <mutex>
#include <random>
#include <string>
#include <thread>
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


// The seconds for which some task of the machine has waited for the resource ("cpu", "io"), as
// the kernel's pressure stall information counts them; 0 where it does not.
double pressureSeconds(const char* resource) {
  std::ifstream in(std::string("/proc/pressure/") + resource);
  std::string word;
  while (in >> word)
    if (word.rfind("total=", 0) == 0) return std::atof(word.c_str() + 6) / 1e6;
  return 0;
}

// A run timed in up to three parts.
struct Split {
  double first = 0, second = 0, third = 0;
  double aside = 0;  // a figure of the run that is not one of its parts
  double total() const { return first + second + third; }
};

// The steps of a restore or a rollback, in seconds: up to the staging folder made, its files
// written, flushed (with the record of its moves), the renames, the flush after them (with the
// record that the move is done), the staging folder removed.
struct Phases {
  double plan = 0, write = 0, stageSync = 0, renames = 0, finalSync = 0, cleanUp = 0;
  double background = 0;  // in starting write-back beside the writing (BackgroundFlush)
  double writeCpu = 0;    // processor time of the process while the stage was written
  double cpuWait = 0, ioWait = 0;  // the share of that time some task of the machine waited for a processor, the disk
  size_t renameCount = 0;
  double total() const { return plan + write + stageSync + renames + finalSync + cleanUp; }
};

// When each step ended, written by the hooks of the run under way.
struct Marks {
  using Time = std::chrono::steady_clock::time_point;
  static inline Time planned, staged, moving, renamed;
  static inline size_t renameCount = 0;
  static inline double plannedCpu = 0, stagedCpu = 0;
  static inline double plannedPsi[2] = {}, stagedPsi[2] = {};
  static void use() {
    archive::setStepHook([](archive::Step s) {
      (s == archive::Step::Planned ? planned : staged) = std::chrono::steady_clock::now();
      (s == archive::Step::Planned ? plannedCpu : stagedCpu) = cpuSeconds();
      double* psi = s == archive::Step::Planned ? plannedPsi : stagedPsi;
      psi[0] = pressureSeconds("cpu");
      psi[1] = pressureSeconds("io");
    });
    archive::setMoveHook([](size_t renames) {
      renamed = std::chrono::steady_clock::now();
      renameCount = renames;
      if (renames == 0) moving = renamed;
    });
  }
};

template <class Run>
Phases timePhases(Run run, const char* what) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  const double flushes0 = bench::rangeSeconds();
  const auto t0 = Clock::now();
  Clock::time_point returned;
  {
    auto applied = run();
    returned = Clock::now();
    bench::check(applied.has_value(), what);
    bench::check(!applied->unsynced, "the move is flushed");
  }
  const auto gone = Clock::now();
  return Phases{secs(t0, Marks::planned),       secs(Marks::planned, Marks::staged),
                secs(Marks::staged, Marks::moving), secs(Marks::moving, Marks::renamed),
                secs(Marks::renamed, returned),     secs(returned, gone),
                bench::rangeSeconds() - flushes0,
                Marks::stagedCpu - Marks::plannedCpu,
                (Marks::stagedPsi[0] - Marks::plannedPsi[0]) / secs(Marks::planned, Marks::staged),
                (Marks::stagedPsi[1] - Marks::plannedPsi[1]) / secs(Marks::planned, Marks::staged),
                Marks::renameCount};
}

// The run of the middle total.
template <class T>
T middleOf(std::vector<T> runs) {
  std::sort(runs.begin(), runs.end(), [](const T& a, const T& b) { return a.total() < b.total(); });
  return runs[runs.size() / 2];
}

// Where a restore's time goes, beside the baseline's two parts, and the floor that the disk
// sets: a move into place is durable only once the disk holds every file, so no restore can end
// before the baseline's flush alone would.
void printPhases(const char* what, const Phases& p, const char* writing, const Split& base, const char* tool,
                 double baseTotal) {
  fmt::print("  {} phases: plan {:.3f} s, {} {:.3f} s, stage sync {:.3f} s, renames {:.3f} s, final sync {:.3f} s, "
             "clean-up {:.3f} s (total {:.2f} s); write-back started beside the writing in {:.2f} s\n",
             what, p.plan, writing, p.write, p.stageSync, p.renames, p.finalSync, p.cleanUp, p.total(), p.background);
  fmt::print("  {}: {:.2f} s of processor time, {:.1f} of the {} processors busy; meanwhile some task of the "
             "machine waited for a processor {:.0f}% of the time, for the disk {:.0f}%\n",
             writing, p.writeCpu, p.writeCpu / p.write, archive::usableCores(), 100 * p.cpuWait, 100 * p.ioWait);
  fmt::print("  baseline: {} {:.2f} s, sync -f {:.2f} s; the disk's write-out alone (sync -f) is {:.3f} of the "
             "baseline, the floor of any durable {}; this {} is {:.2f} x that floor\n",
             tool, base.first, base.second, base.second / baseTotal, what, what, p.total() / base.second);
}
// What holds each phase of a restore where it is: the writing by the processors (or the disk,
// when it waits), the flushes by the disk's own write-out, which the writing started, the
// renames by the overlay, which merges a folder that exists entry by entry, the clean-up by
// setting aside what the move replaced (its removal runs in the background, after the answer).
void printLimits(const Phases& p, const Split& base, bool over) {
  const double busy = p.writeCpu / p.write;
  const char* why = p.cpuWait > 0.5 ? "the processors are shared, so the writing waited for them"
                    : busy < 0.8 * archive::usableCores()
                        ? "the rest of the time the workers waited on the file system and the disk"
                        : "bound by inflating";
  fmt::print("  limits: the plan {:.2f} s reads every header once, on one thread (where each entry's data stands "
             "is read beside it); the writing kept {:.1f} of {} processors busy ({}); the writing and its flush take "
             "{:.2f} s, {:.2f} x the disk's write-out alone ({:.2f} s): the flushes wait for the disk, the writing "
             "having started it; {} renames in {:.2f} s and their flush {:.2f} s{}; clean-up {:.2f} s{}\n",
             p.plan, busy, archive::usableCores(), why, p.write + p.stageSync, (p.write + p.stageSync) / base.second,
             base.second, p.renameCount, p.renames, p.finalSync,
             over ? ": the overlay keeps what the archive lacks, so each folder that exists is merged and every "
                    "file replaced takes two renames"
                  : ": the folder is empty, so whole folders move",
             p.cleanUp, over ? ", the replaced files set aside (removed in the background after the answer)"
                  : ", the staging folder set aside");
}

}  // namespace

using bench::check;
using bench::median3;
using bench::sh;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured, into a file too
  unsigned cores = 4;
  std::string base = fs::temp_directory_path().string();
  int smallFiles = 30000, bigMiB = 128;
  std::string only;  // every part
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--cores") cores = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (a == "--only") only = argv[i + 1];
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

  auto part = [&](std::string_view name) { return only.empty() || only == name; };
  const std::string ours = work + "/ours.zip", theirs = work + "/zip.zip";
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
  if (part("zip")) {
    const double tZip = median3([&] { fs::remove(theirs), bench::settle(); },
                                [&] { sh("cd " + tree + " && zip -r -6 -q " + theirs + " ."); });
    const double tZipSynced = median3([&] { fs::remove(theirs), bench::settle(); },
                                      [&] { sh("cd " + tree + " && zip -r -6 -q " + theirs + " . && sync -f " + theirs); });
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
  } else if (part("restore")) {
    backup();
    fs::rename(work + "/ours-1.zip", ours);
  }
  ::close(workFd);

  archive::MoveGate moves;
  check(moves.open(work + "/moves").has_value(), "open move records");
  // As in the program, what a restore replaced is removed in the background, after its answer;
  // each run waits for the last one's removal before it prepares the folder again.
  std::mutex removalsMu;
  std::vector<std::jthread> removals;
  moves.records.runInBackground([&](std::function<void()> job) {
    std::lock_guard lock(removalsMu);
    removals.emplace_back(std::move(job));
  });
  const std::string into = work + "/restored";
  auto empty = [&] {
    moves.records.awaitRemovals();
    fs::remove_all(into);
    fs::create_directories(into);
    bench::settle();
  };
  Marks::use();
  if (part("restore")) {
    const double tUnzip = median3(empty, [&] { sh("unzip -q " + ours + " -d " + into); });
    // A user's restore goes over the server's folder, whose files it replaces; the folder here
    // holds the same tree as the archive, so every file is replaced.
    auto existing = [&] {
      moves.records.awaitRemovals();
      fs::remove_all(into);
      sh("cp -a " + tree + " " + into);
      bench::settle();
    };
    // The entries are inflated in parallel, two workers a processor.
    const double syncedTarget = archive::usableCores() >= 4 ? 0.30 : 0.5;
    for (const bool over : {false, true}) {
      const char* what = over ? "restore over the folder" : "restore into an empty folder";
      const auto& prepare = over ? std::function<void()>(existing) : std::function<void()>(empty);
      // The restore is on disk when it returns; this baseline is too. Its sync -f alone is how
      // long the disk takes to write the tree out, which no restore can beat by writing it.
      const std::string unzip = std::string("unzip -q ") + (over ? "-o " : "") + ours + " -d " + into;
      std::vector<Split> unzipSynced;
      const double tUnzipSynced = median3(prepare, [&] {
        Split s;
        s.first = bench::seconds([&] { sh(unzip); });
        s.second = bench::seconds([&] { sh("sync -f " + into); });
        unzipSynced.push_back(s);
      });
      const Split unzipParts = middleOf(unzipSynced);
      // The memory a restore takes beyond what the process held before it: the peak resident
      // set (reset before each run) less the resident set at its start, the largest of the runs.
      long rssBefore = 0, growthKiB = 0;
      std::vector<Phases> restores;
      const double tRestore = median3(
          [&] {
            prepare();
            resetPeak();
            rssBefore = statusKiB("VmRSS:");
          },
          [&] {
            restores.push_back(timePhases([&] { return archive::unzipInto(ours, into, moves); }, "unzipInto"));
            growthKiB = std::max(growthKiB, statusKiB("VmHWM:") - rssBefore);
          });
      if (!over)
        fmt::print("restore {:.2f} s, unzip -q {:.2f} s: ratio {:.3f} (target <= 1.0)\n", tRestore, tUnzip,
                   tRestore / tUnzip);
      fmt::print("{} {:.2f} s, {} and sync -f {:.2f} s: ratio {:.3f} (target <= {:.2f} on {} cores)\n", what,
                 tRestore, over ? "unzip -q -o" : "unzip -q", tUnzipSynced, tRestore / tUnzipSynced, syncedTarget,
                 archive::usableCores());
      const Phases mid = middleOf(restores);
      printPhases("restore", mid, "inflate and write", unzipParts, over ? "unzip -q -o" : "unzip -q", tUnzipSynced);
      printLimits(mid, unzipParts, over);
      if (over)
        fmt::print("  up to its clean-up (the replaced files still to set aside) {:.2f} s: ratio {:.3f}\n",
                   mid.total() - mid.cleanUp, (mid.total() - mid.cleanUp) / tUnzipSynced);
      fmt::print("  memory growth {:.1f} MiB for an archive of {:.0f} MiB (target <= 64 MiB: it grows with the "
                 "workers, not the archive)\n",
                 growthKiB / 1024.0, fs::file_size(ours) / 1048576.0);
    }
  }

  if (part("snapshot")) {
    // A snapshot copies the folder, flushes the copy before it takes its name, and sums its sizes.
    const std::string copy = work + "/copy";
    auto noCopy = [&] {
      fs::remove_all(copy);
      bench::settle();
    };
    const double tCp = median3(noCopy, [&] { sh("cp -a " + tree + " " + copy); });
    std::vector<Split> cpSynced;
    const double tCpSynced = median3(noCopy, [&] {
      Split s;
      s.first = bench::seconds([&] { sh("cp -a " + tree + " " + copy); });
      s.second = bench::seconds([&] { sh("sync -f " + copy); });
      cpSynced.push_back(s);
    });
    const Split cpParts = middleOf(cpSynced);
    std::vector<Split> snaps;
    const double tSnap = median3(noCopy, [&] {
      Split s;
      const double beside0 = bench::rangeSeconds();
      s.first = bench::seconds([&] { check(archive::copyTree(tree, copy).has_value(), "copyTree"); });
      const double beside = bench::rangeSeconds() - beside0;
      s.second = bench::seconds([&] {
        auto fd = files::openFolder(copy);
        check(fd && files::syncFileSystem(fd->get(), copy).has_value(), "flush the copy");
      });
      s.third = bench::seconds([&] { (void)archive::dirSize(copy); });
      s.aside = beside;
      snaps.push_back(s);
    });
    double tSnapFast = 0;
    {
      bench::FlushesOff off;
      tSnapFast = median3(noCopy, [&] {
        check(archive::copyTree(tree, copy).has_value(), "copyTree");
        (void)archive::dirSize(copy);
      });
    }
    const Split snapParts = middleOf(snaps);
    fmt::print("snapshot {:.2f} s (copy {:.2f}, flush {:.2f}, size {:.2f}), cp -a and sync -f {:.2f} s "
               "(cp -a {:.2f}, sync -f {:.2f}): ratio {:.3f}; write-back started beside the copy in {:.2f} s\n",
               tSnap, snapParts.first, snapParts.second, snapParts.third, tCpSynced, cpParts.first, cpParts.second,
               tSnap / tCpSynced, snapParts.aside);
    fmt::print("snapshot without flushes {:.2f} s, cp -a {:.2f} s: ratio {:.3f} (target <= 1.0)\n", tSnapFast, tCp,
               tSnapFast / tCp);

    // A rollback stages a copy of the snapshot and moves it in, flushed before and after.
    noCopy();
    check(archive::copyTree(tree, copy).has_value(), "copyTree");
    bench::warmPageCache(copy);
    std::vector<Phases> rollbacks;
    const double tRollback = median3(empty, [&] {
      rollbacks.push_back(timePhases([&] { return archive::restoreTree(copy, into, moves); }, "restoreTree"));
    });
    fmt::print("rollback {:.2f} s, cp -a and sync -f {:.2f} s: ratio {:.3f}\n", tRollback, tCpSynced,
               tRollback / tCpSynced);
    printPhases("rollback", middleOf(rollbacks), "copy", cpParts, "cp -a", tCpSynced);
  }
  moves.records.awaitRemovals();
  fs::remove_all(work);
  return 0;
}
