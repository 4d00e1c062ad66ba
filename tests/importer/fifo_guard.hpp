#pragma once
// Runs code that must not block on a FIFO, with a time limit: a reader stuck on one fails the
// test, then is released by a writer opening the FIFO, so the test still ends.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mavol::testing {

inline void returnsPromptly(const std::function<void()>& fn, const std::vector<std::string>& fifos) {
  using namespace std::chrono_literals;
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on a FIFO";
    while (finished.wait_for(50ms) != std::future_status::ready)
      for (const auto& p : fifos)
        if (int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  }
  worker.join();
}

}  // namespace mavol::testing
