#pragma once
// Runs an independent protocol peer (a Debian tool, a Node script) beside the test: either to
// completion with its output captured, or in the background until the test ends.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mavol::standins {

struct PeerRun {
  int exitCode = -1;  // -1 when it was killed or could not start
  bool timedOut = false;
  std::string out;
  std::string err;
};

// argv[0] is looked up on the search path. The peer is killed at the time-out.
PeerRun runPeer(const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A peer that serves until destroyed (SIGTERM, then SIGKILL).
class BackgroundPeer {
 public:
  explicit BackgroundPeer(const std::vector<std::string>& argv);
  ~BackgroundPeer();
  BackgroundPeer(const BackgroundPeer&) = delete;
  BackgroundPeer& operator=(const BackgroundPeer&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of its standard output, without the line end; nullopt at the time-out or EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace mavol::standins
