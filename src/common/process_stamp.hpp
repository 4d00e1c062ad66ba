#pragma once
// A process known for as long as it lives, and whether it still does, by /proc: what the copies of
// the program on one data folder, and the records of their work, name their owners by.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace mavol::procs {

// The file a process runs, by device and inode (0, 0 where it can't be read).
struct Program {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool known() const { return dev != 0 || ino != 0; }
  bool operator==(const Program&) const = default;
};

// A process as it is known on this machine for as long as it lives: its pid, its start time
// (clock ticks after boot, /proc/<pid>/stat field 22) and the boot it runs in. A pid alone is
// taken again by another process once its own has ended; the three together never are. The pid is
// one of a PID namespace, and the boot one of a computer: a stamp of another namespace or computer
// says nothing this /proc can check. The fields after `boot` are empty in stamps recorded before
// they were kept; such a stamp is taken to be of this namespace, and of a computer it can't tell
// but by its boot.
struct ProcessStamp {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string boot;      // /proc/sys/kernel/random/boot_id
  uint64_t pidNs = 0;    // the inode of the PID namespace the pid is of (/proc/self/ns/pid)
  std::string machine;   // the computer's machine id (/etc/machine-id)
  Program program;       // what the process runs
  bool operator==(const ProcessStamp&) const = default;
};

// The stamp of a living process; fails for one that has ended (a zombie has) or is not there.
Result<ProcessStamp> processStamp(pid_t pid);

// What this /proc shows of a stamp's process.
enum class Life {
  Ended,    // not of this boot, or its pid has no process of that start time and program
  Running,  // there, running the stamp's program under this program's command name
  Untold,   // what /proc can't tell: another PID namespace or computer, /proc unreadable, or a
            // process of that pid and start time whose program or name can't be told for this one
};
Life lifeOf(const ProcessStamp& stamp);
// Whether the process of a stamp lives: one of this boot, with that start time, not ended, running
// the program the stamp names. What can't be told counts as living.
inline bool stampLives(const ProcessStamp& stamp) { return lifeOf(stamp) != Life::Ended; }

// Where a stamp's process runs, as far as this process can tell.
enum class Where {
  Here,           // this computer and PID namespace: /proc tells
  OtherNamespace, // this computer and boot, another PID namespace (a sandboxed process)
  OtherComputer,  // another computer, or one this process can't tell for this one: another boot
                  // where this computer, or the stamp, has no machine id to compare
};
Where whereIs(const ProcessStamp& stamp);

// This computer's machine id, "" where none can be read; and a name for it to show.
std::string machineId();
std::string hostName();

// Where /proc is read from: "/proc" but for tests, which stand one in.
void setProcRoot(std::string root);

}  // namespace mavol::procs
