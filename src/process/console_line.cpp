#include "process/console_line.hpp"

#include <fmt/format.h>

namespace mavol::process {

std::string formatLineTime(WallTime t) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  // The whole-second text ends in the zone offset; the fraction goes before it.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local std::string cachedText;
  thread_local size_t cachedSplit = 0;
  if (sec != cachedSec) {
    cachedText = formatRfc3339Local(sec);
    cachedSplit = 19;  // "YYYY-MM-DDTHH:MM:SS"
    cachedSec = sec;
  }
  if (nsec == 0) return cachedText;
  char frac[16];
  auto end = fmt::format_to(frac, ".{:09}", nsec);
  while (*(end - 1) == '0') --end;
  std::string out;
  out.reserve(cachedText.size() + 10);
  out.append(cachedText, 0, cachedSplit);
  out.append(frac, end);
  out.append(cachedText, cachedSplit, std::string::npos);
  return out;
}

Json toJson(const ConsoleLine& line) {
  Json j = Json::object();
  j["time"] = formatLineTime(line.Time);
  j["kind"] = line.Kind;
  j["text"] = line.Text;
  return j;
}

}  // namespace mavol::process
