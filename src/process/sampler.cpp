// The resource sampler: CPU and memory of the server's process group every 3 s, sent to the page
// as "server:stats", and one metrics row about every 15 s with the mean CPU of the samples since
// the previous row.

#include <algorithm>

#include "common/proc_stats.hpp"
#include "process/manager.hpp"
#include "process/players.hpp"

namespace mavol::process {

namespace {

using namespace std::chrono_literals;

constexpr auto kSamplePeriod = 3s;
// A row is due once the interval less one second has passed, so 3-s samples give one per 15 s.
constexpr auto kRowInterval = 14s;

}  // namespace

void startSampler(Manager& mgr, const std::shared_ptr<Instance>& inst) {
  mgr.spawnTask([inst] { inst->pollStats(); });
}

void Instance::pollStats() {
  // The leader's pid is the group's id; the whole group is what Stop kills and what it uses.
  procstats::GroupStats stats(cmd->pid());
  Clock& clock = mgr.clock();
  MonoTime next = clock.monotonic();
  while (true) {
    // A ticker: ticks stay on the 3-s grid, and one that fell behind is not made up.
    const MonoTime now = clock.monotonic();
    next = std::max(next + kSamplePeriod, now);
    if (!mgr.sleeper().sleepFor(next - now, exitToken())) return;
    {
      std::lock_guard lock(mu);
      if (exited) return;
    }
    const procstats::Reading r = stats.read();
    const double memMb = static_cast<double>(r.rssBytes) / (1 << 20);
    const MonoTime at = clock.monotonic();
    sampleMetric(clock.now(), at, r.cpuPercent, memMb);
    if (!mgr.hasEmitter()) continue;
    Json p = Json::object();
    p["serverId"] = id();
    p["cpu"] = r.cpuPercent;
    p["memMb"] = memMb;
    p["uptimeSec"] = std::chrono::duration_cast<std::chrono::seconds>(at - startedMono).count();
    emit("server:stats", std::move(p));
  }
}

void Instance::sampleMetric(WallTime wall, MonoTime mono, double cpu, double memMb) {
  double mean = 0;
  int64_t playerCount = -1;
  {
    std::lock_guard lock(mu);
    mCPU += cpu;
    ++mN;
    if (!mLast) mLast = mono;
    if (mono - *mLast < kRowInterval) return;
    mean = mCPU / static_cast<double>(mN);
    mCPU = 0;
    mN = 0;
    mLast = mono;
    playerCount = playerArg(playerInfo(wall));  // -1 while unknown, stored as NULL
  }
  (void)mgr.db().AddMetric(id(), unixSeconds(wall), mean, memMb, playerCount);
}

}  // namespace mavol::process
