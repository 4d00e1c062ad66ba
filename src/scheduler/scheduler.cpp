#include "scheduler/scheduler.hpp"

#include <charconv>
#include <ctime>
#include <utility>

namespace mavol::scheduler {

namespace {

// A whole decimal number with an optional sign; nothing else, and nothing beyond 64 bits.
bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::tm localTm(int64_t moment) {
  std::tm tm{};
  time_t t = static_cast<time_t>(moment);
  localtime_r(&t, &tm);
  return tm;
}

bool sameLocalDay(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

bool dailyDue(std::string_view rest, int64_t now, int64_t lastRun) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  int64_t hour, minute;
  if (!parseInt(rest.substr(0, colon), hour) || !parseInt(rest.substr(colon + 1), minute))
    return false;
  const std::tm local = localTm(now);
  if (local.tm_hour != hour || local.tm_min != minute) return false;
  if (now - lastRun <= kDailyMarginSeconds) return false;
  // When the clocks go back the minute comes round twice; the second one is not a new day.
  const std::tm last = localTm(lastRun);
  const bool ranToday = sameLocalDay(last, local) &&
                        (last.tm_hour > hour || (last.tm_hour == hour && last.tm_min >= minute));
  return !ranToday;
}

}  // namespace

bool due(std::string_view schedule, int64_t now, int64_t lastRun) {
  constexpr std::string_view every = "every:", daily = "daily:";
  if (schedule.starts_with(every)) {
    int64_t minutes;
    if (!parseInt(schedule.substr(every.size()), minutes) || minutes <= 0) return false;
    // In whole seconds without overflowing: now - lastRun >= minutes * 60.
    if (now < lastRun) return false;
    return (now - lastRun) / 60 >= minutes;
  }
  if (schedule.starts_with(daily)) return dailyDue(schedule.substr(daily.size()), now, lastRun);
  return false;
}

Scheduler::Scheduler(std::shared_ptr<database::DB> db, RunFunc run, Clock& clock, Sleeper& sleeper)
    : db_(std::move(db)), run_(std::move(run)), clock_(clock), sleeper_(sleeper) {}

Scheduler::~Scheduler() {
  Stop();
  if (loop_.joinable()) loop_.join();
  runs_.joinAll();
}

std::unique_ptr<Scheduler> New(std::shared_ptr<database::DB> db, RunFunc run, Clock& clock,
                               Sleeper& sleeper) {
  return std::unique_ptr<Scheduler>(new Scheduler(std::move(db), std::move(run), clock, sleeper));
}

void Scheduler::Start() {
  loop_ = std::jthread([this, stop = stop_.get_token()] { loop(stop); });
}

void Scheduler::Stop() { stop_.request_stop(); }  // a no-op once requested

void Scheduler::loop(std::stop_token stop) {
  // A ticker: each deadline is one period after the previous one, however long a pass took.
  MonoTime next = clock_.monotonic() + kPeriod;
  while (!stop.stop_requested()) {
    if (!sleeper_.sleepFor(next - clock_.monotonic(), stop)) return;
    if (stop.stop_requested()) return;
    tick(unixSeconds(clock_.now()));
    // Ticks missed while a pass ran long are dropped, not caught up.
    do next += kPeriod;
    while (next <= clock_.monotonic());
  }
}

void Scheduler::tick(int64_t now) {
  auto tasks = db_->ListTasks(0);
  if (!tasks) return;
  for (auto& task : *tasks) {
    if (!task.Enabled || (gate_ && !gate_(task))) continue;
    if (!task.LastRun) {
      // First sight only sets the baseline the task is timed from.
      (void)db_->TakeTaskRun(task.ID, 0, now);
      continue;
    }
    if (!due(task.Schedule, now, *task.LastRun)) continue;
    // Another copy of the program may have found it due in the same moment.
    if (auto taken = db_->TakeTaskRun(task.ID, *task.LastRun, now); !taken || !*taken) continue;
    runs_.spawn([this, task] { run_(task); });
  }
}

}  // namespace mavol::scheduler
