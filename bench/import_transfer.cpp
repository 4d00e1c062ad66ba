// import_transfer: an import's copy of a server folder against `cp -a`, and the scan's size walk
// (200,000 entries) against `du -sb`, each on one generated tree, page cache warm, the median of
// three rounds, each started with nothing left to write (sync). The copy is on the disk when it
// returns; it is also timed with the flushes switched off (sync_switch.hpp), as durable/fast, and
// `cp -a` followed by `sync -f`, what the same guarantee costs the tool, each with its two phases
// (the copy, then its flush), the flush alone being the disk's write-out, which no durable copy
// can beat.
//
// The copy tree (fixed seed, about 1 GB): 30,000 files of 1–32 KiB in 300 folders, and four
// 128 MiB files. The size tree: 199,999 small files and folders below one folder.
//
//   import_transfer [--dir DIR] [--small-files N] [--big-mib N] [--entries N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "importer/transfer.hpp"
#include "sync_switch.hpp"
#include "timing.hpp"

using namespace mavol;
namespace fs = std::filesystem;

namespace {

std::string bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    s.replace(i, std::min<size_t>(4, n - i), reinterpret_cast<const char*>(&v), std::min<size_t>(4, n - i));
  }
  return s;
}

void copyTree(const std::string& root, int smallFiles, int bigMiB) {
  std::mt19937 rng(20240309);
  for (int i = 0; i < smallFiles; ++i) {
    const std::string dir = fmt::format("{}/region{:03}/sub{}", root, i % 300, i % 3);
    if (i < 900) fs::create_directories(dir);
    std::ofstream(fmt::format("{}/file{:05}.dat", dir, i), std::ios::binary) << bytes(rng, 1024 + rng() % (31 * 1024));
  }
  const std::string block = bytes(rng, 1 << 20);
  for (int i = 0; i < 4; ++i) {
    std::ofstream f(fmt::format("{}/world{}.dat", root, i), std::ios::binary);
    for (int m = 0; m < bigMiB; ++m) f << block;
  }
}

// `entries` entries in all, the root included: folders of 500 files each.
void sizeTree(const std::string& root, int entries) {
  fs::create_directories(root);
  int made = 1;
  for (int d = 0; made < entries; ++d) {
    const std::string dir = fmt::format("{}/d{:04}", root, d);
    fs::create_directory(dir);
    ++made;
    for (int f = 0; f < 500 && made < entries; ++f, ++made) std::ofstream(fmt::format("{}/f{:03}", dir, f)) << "x";
  }
}

}  // namespace

using bench::check;
using bench::median3;
using bench::sh;

int main(int argc, char** argv) {
  std::string base = fs::temp_directory_path().string();
  int smallFiles = 30000, bigMiB = 128, entries = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    else if (a == "--small-files") smallFiles = std::atoi(argv[i + 1]);
    else if (a == "--big-mib") bigMiB = std::atoi(argv[i + 1]);
    else if (a == "--entries") entries = std::atoi(argv[i + 1]);
  }
  std::string work = base + "/mavol-bench-XXXXXX";
  check(::mkdtemp(work.data()) != nullptr, "mkdtemp");

  const std::string tree = work + "/tree", copy = work + "/copy";
  copyTree(tree, smallFiles, bigMiB);
  bench::warmPageCache(tree);
  const int64_t size = importer::importDirSize(tree, 1 << 30);
  auto noCopy = [&] {
    fs::remove_all(copy);
    bench::settle();
  };
  // The copy is flushed by one syncfs at its end: its two phases, of the median run, beside the
  // tool's two.
  struct Run {
    double copy = 0, sync = 0;
    double total() const { return copy + sync; }
  };
  std::vector<Run> runs;
  auto ours = [&] {
    const double s0 = bench::syncfsSecondsHere();
    const double t = bench::seconds([&] { check(importer::transferFolder(tree, copy, false).has_value(), "copy"); });
    const double synced = bench::syncfsSecondsHere() - s0;
    runs.push_back({t - synced, synced});
  };
  const double tCp = median3(noCopy, [&] { sh("cp -a " + tree + " " + copy); });
  std::vector<Run> cpRuns;
  const double tCpSynced = median3(noCopy, [&] {
    Run r;
    r.copy = bench::seconds([&] { sh("cp -a " + tree + " " + copy); });
    r.sync = bench::seconds([&] { sh("sync -f " + copy); });
    cpRuns.push_back(r);
  });
  const long flushesBefore = bench::flushCalls();
  const double tOurs = median3(noCopy, ours);
  check(bench::flushCalls() > flushesBefore, "the flush switch saw the flushes");
  auto middle = [](std::vector<Run> v) {
    std::sort(v.begin(), v.end(), [](const Run& a, const Run& b) { return a.total() < b.total(); });
    return v[v.size() / 2];
  };
  const Run phases = middle(runs), cpPhases = middle(cpRuns);
  double tFast = 0;
  {
    bench::FlushesOff off;
    tFast = median3(noCopy, ours);
  }
  fmt::print("copy import of {} files, {:.0f} MiB: {:.2f} s, cp -a {:.2f} s: ratio {:.3f} (target <= 1.1); "
             "without flushes {:.2f} s: durable/fast = {:.2f}; cp -a and sync -f {:.2f} s: ratio {:.3f}\n",
             smallFiles + 4, size / 1048576.0, tOurs, tCp, tOurs / tCp, tFast, tOurs / tFast, tCpSynced,
             tOurs / tCpSynced);
  fmt::print("  copy import phases: copy and write {:.2f} s, sync {:.2f} s; baseline: cp -a {:.2f} s, sync -f {:.2f} s "
             "(the disk's write-out alone, the floor of a durable copy: {:.3f} of the baseline; this copy is "
             "{:.2f} x that floor)\n",
             phases.copy, phases.sync, cpPhases.copy, cpPhases.sync, cpPhases.sync / tCpSynced,
             phases.total() / cpPhases.sync);
  fs::remove_all(work + "/copy");
  fs::remove_all(tree);

  const std::string many = work + "/many";
  sizeTree(many, entries);
  sh("du -sb " + many + " > /dev/null");  // metadata cache warm
  int64_t total = 0;
  const double tDu = median3([] {}, [&] { sh("du -sb " + many + " > /dev/null"); });
  const double tSize = median3([] {}, [&] { total = importer::importDirSize(many, 200000); });
  check(total >= 0, "the walk stayed inside the limit");
  fmt::print("importDirSize of {} entries: {:.3f} s, du -sb {:.3f} s: ratio {:.3f} (target <= 1.5)\n", entries, tSize,
             tDu, tSize / tDu);
  fs::remove_all(work);
  return 0;
}
