#pragma once
// Faults of the file system for tests, by calls that the test binary linking
// fault_interposer.cpp takes over from the C library: its own definitions of fcntl (fcntl64 too) and fsync come
// before the library's, for the program's own libraries too, and pass every call they leave alone
// on to the library. Nothing is refused until a test asks.

#include <string>

namespace mavol::testing::faults {

// Open file description locks (taking, and asking about) on files whose path starts with
// `prefix` fail with `err` (ENOLCK: a file system that refuses locks); "" for none. With
// `recordLocks`, POSIX record locks (the store's) fail there too.
void failLocksUnder(std::string prefix, int err, bool recordLocks = false);
// fsync of the folder at exactly `path` fails with EIO; "" for none.
void failSyncOf(std::string path);

}  // namespace mavol::testing::faults
