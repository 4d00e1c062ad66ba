#pragma once
// Polls a condition that no event announces (a process gone, a row written, a request received).

#include <chrono>
#include <functional>
#include <thread>

namespace mavol::testing {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace mavol::testing
