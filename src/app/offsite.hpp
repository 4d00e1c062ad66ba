#pragma once
// State of the offsite copies (offsite.cpp): the outcome record and the two locks.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "offsite/offsite.hpp"

namespace mavol::app {

// The outcome of the last upload; at 0 = none yet.
struct OffsiteStatus {
  int64_t at = 0;
  bool ok = false;
  std::string message;
};
Json toJson(const OffsiteStatus& s);

struct OffsiteLocks {
  // Held for a whole upload: one at a time, process-wide.
  std::mutex upload;
  // Serialises saving the settings with the pin an upload writes.
  std::mutex config;
};

}  // namespace mavol::app
