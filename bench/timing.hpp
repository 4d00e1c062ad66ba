#pragma once
// Timing helpers of the benchmarks that race a standard tool on the same tree.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace mavol::bench {

inline double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle one of a set of timings.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of three timed runs, each after its own preparation (not timed).
inline double median3(const std::function<void()>& prepare, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    prepare();
    t.push_back(seconds(fn));
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

// Runs a shell command; a failure ends the benchmark.
inline void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Reads every file below a folder once, so the runs that follow find it in the page cache. The
// names go to cat in batches: one command line could not hold a large tree.
inline void warmPageCache(const std::string& dir) {
  sh("find '" + dir + "' -type f -exec cat {} + > /dev/null");
}

// Writes out whatever waits to be written (sync(2)), so that a timed flush that follows flushes
// only its own work. The smoke runs of `ctest -L bench` (MAVOL_BENCH_SMOKE set) judge no figure
// and skip it.
inline void settle() {
  static const bool smoke = std::getenv("MAVOL_BENCH_SMOKE") != nullptr;
  if (!smoke) ::sync();
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace mavol::bench
