#pragma once
// The install progress of each server's game files, in memory: whether the install runs, how it
// ended and its newest lines. The install job (install.cpp) writes it; remote commands read it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace mavol::app {

inline constexpr size_t kInstallLinesKept = 40;

struct InstallState {
  bool Running = false;
  bool Done = false;
  bool OK = false;
  std::string Error;
  // Empty (JSON null) until the install writes its first line.
  std::optional<std::vector<std::string>> Lines;
  int64_t Started = 0;
};

// {"running","done","ok","error" (left out when empty),"lines","started"}
Json toJson(const InstallState& s);

class InstallTracker {
 public:
  explicit InstallTracker(Clock*& clock) : clock_(clock) {}

  void begin(int64_t serverId);  // a fresh running state, replacing any earlier one
  void line(int64_t serverId, const std::string& text);  // dropped without a state
  void done(int64_t serverId, bool ok, const std::string& error);
  // A copy; a server that never installed gives the zero state with an empty line list.
  InstallState get(int64_t serverId) const;

 private:
  Clock*& clock_;
  mutable std::mutex mu_;
  std::map<int64_t, InstallState> states_;
};

}  // namespace mavol::app
