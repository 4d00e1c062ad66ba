#include "process/console_line.hpp"

namespace mavol::process {

void formatLineTime(WallTime t, std::string& out) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  // The whole-second text ends in the zone offset; the fraction goes before it. Every console
  // line needs one, so the broken-down time is cached per second and the digits written by hand.
  constexpr size_t kSplit = 19;  // "YYYY-MM-DDTHH:MM:SS"
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local std::string cachedText;
  if (sec != cachedSec) {
    cachedText = formatRfc3339Local(sec);
    cachedSec = sec;
  }
  out.assign(cachedText, 0, kSplit);
  if (nsec != 0) {
    char frac[10];
    frac[0] = '.';
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + nsec % 10);
      nsec /= 10;
    }
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out.append(cachedText, kSplit, std::string::npos);
}

std::string formatLineTime(WallTime t) {
  std::string out;
  formatLineTime(t, out);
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
