#pragma once
// One line of a server's console.

#include <string>

#include "common/json.hpp"
#include "common/time.hpp"

namespace mavol::process {

struct ConsoleLine {
  WallTime Time;     // when the line entered the buffer
  std::string Kind;  // "out", "err", "system" (the application's own, "Mavol: ..."), "cmd"
  std::string Text;
};

// {"time": RFC 3339 local with fractional seconds, "kind", "text"}
Json toJson(const ConsoleLine& line);

// RFC 3339 in local time with fractional seconds; the same text as formatRfc3339LocalNano, with
// the broken-down time cached per second since every console line needs one.
std::string formatLineTime(WallTime t);
// The same text written into `out`, keeping its storage.
void formatLineTime(WallTime t, std::string& out);

}  // namespace mavol::process
