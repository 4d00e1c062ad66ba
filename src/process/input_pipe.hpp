#pragma once
// The write end of a server's standard input. A write never blocks its caller: what the pipe does
// not take at once waits in a bounded queue that a writer thread of its own drains. After close
// nothing reaches the descriptor again.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"

namespace mavol::process {

class InputPipe {
 public:
  // Takes ownership of fd (non-blocking). queueLimit bounds what may wait for the reader.
  explicit InputPipe(int fd, size_t queueLimit = 256 * 1024);
  ~InputPipe();
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  // Errors: "server input is closed", "server input is full", "write to server input: <cause>"
  // (a broken pipe once the server has closed its end).
  Status write(std::string_view data);

  // Stops the writer, drops what is queued and closes the descriptor. Safe to call twice.
  void close();

 private:
  void writerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_;
  int wake_;  // eventfd: cuts the writer's wait short at close
  size_t limit_;
  bool closed_ = false;
  std::string pending_;
  std::string broken_;  // the error that ended writing, if any
  std::thread writer_;
};

}  // namespace mavol::process
