#pragma once
// A switch for the flushes of this process, so that a benchmark can time an operation once as it
// is (its files and store commits flushed to the disk) and once with every flush answered at
// once: the difference is what the flushes cost.
//
// sync_switch.cpp defines fsync, fdatasync, syncfs and sync_file_range in the benchmark itself
// (exported, so the shared libraries it loads, SQLite's included, call these too). While the
// switch is on they go to the kernel; while it is off they return 0 without doing anything.
// Child processes are not affected. sync(2) is never switched off: the benchmarks call it between
// rounds so that every round starts with nothing left to write.

namespace mavol::bench {

void setFlushes(bool on);
// Calls of the four, switched off or not, since the process started: a check that the switch
// sees the flushes it is meant to drop.
long flushCalls();
// Seconds spent inside syncfs by the calling thread while switched on, so that a benchmark can
// tell a step's own flush from the rest of it.
double syncfsSecondsHere();
// Seconds spent inside sync_file_range while switched on, by every thread.
double rangeSeconds();

// Switches the flushes off for its lifetime.
struct FlushesOff {
  FlushesOff() { setFlushes(false); }
  ~FlushesOff() { setFlushes(true); }
  FlushesOff(const FlushesOff&) = delete;
  FlushesOff& operator=(const FlushesOff&) = delete;
};

}  // namespace mavol::bench
