/*
 * Measures a process group by walking /proc once per reading and summing the processes whose group
 * id matches. Each stat line is parsed into a Member, whose CPU total is set against the one kept
 * for the same process from the previous reading. The new totals and the time of the reading then
 * replace the old ones, so a CPU figure covers the span between two calls. Calls on one object
 * must not overlap, as read() changes that state without a lock.
 */
#include "common/proc_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace mavol::procstats {

namespace {

struct Member {
  char state = 0;
  pid_t pgrp = 0;
  uint64_t cpuTicks = 0;  // user + system
  uint64_t start = 0;
  uint64_t rssPages = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses and so ends at the last ')'. Index 0 is the state (field 3 of the file).
bool parseStat(std::string_view text, Member& m) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  text.remove_prefix(close + 1);
  // Index i holds field i + 3 of the file: the group is field 5 at index 2, user and system time
  // 14 and 15 at 11 and 12, the start 22 at 19, resident pages 24 at 21.
  uint64_t field[22] = {};
  int i = -1;
  while (!text.empty() && i < 21) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    size_t end = text.find(' ');
    std::string_view tok = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    if (++i == 0) {
      m.state = tok.empty() ? 0 : tok.front();
      continue;
    }
    const char* last = tok.data() + tok.size();
    int64_t v = 0;
    if (std::from_chars(tok.data(), last, v).ptr != last) return false;
    field[i] = static_cast<uint64_t>(v < 0 ? 0 : v);
  }
  if (i < 21) return false;
  m.pgrp = static_cast<pid_t>(field[2]);
  m.cpuTicks = field[11] + field[12];
  m.start = field[19];
  m.rssPages = field[21];
  return true;
}

bool readMember(int procFd, const char* pid, Member& m) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", pid);
  int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 && parseStat(std::string_view(buf, static_cast<size_t>(n)), m);
}

}  // namespace

Reading GroupStats::read() {
  static const long tick = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  const auto now = std::chrono::steady_clock::now();

  Reading r;
  std::map<Key, uint64_t> ticks;
  uint64_t used = 0;  // ticks since the previous reading
  if (DIR* proc = ::opendir("/proc")) {
    const int procFd = ::dirfd(proc);
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      Member m;
      // A zombie has ended; nobody may have reaped it yet (no init in a container, say).
      if (!readMember(procFd, e->d_name, m) || m.pgrp != pgid_ || m.state == 'Z' || m.state == 'X')
        continue;
      const Key key{static_cast<pid_t>(std::atoi(e->d_name)), m.start};
      auto before = ticks_.find(key);
      // A member seen at 500 ticks and now at 650 adds 150; the min() makes a total lower than
      // before add 0 instead of wrapping round.
      used += before == ticks_.end() ? m.cpuTicks : m.cpuTicks - std::min(m.cpuTicks, before->second);
      ticks.emplace(key, m.cpuTicks);
      r.rssBytes += m.rssPages * static_cast<uint64_t>(page);
    }
    ::closedir(proc);
  }
  if (at_ && tick > 0) {
    const double seconds = std::chrono::duration<double>(now - *at_).count();
    // 300 ticks at 100 a second over 2 seconds give 150 percent.
    if (seconds > 0) r.cpuPercent = static_cast<double>(used) / static_cast<double>(tick) / seconds * 100.0;
  }
  // Replaced whole, so ended members drop out of the map.
  ticks_ = std::move(ticks);
  at_ = now;
  return r;
}

}  // namespace mavol::procstats
