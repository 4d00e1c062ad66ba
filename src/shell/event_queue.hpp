#pragma once
// The events waiting for the page, in emit order. The queue holds at most a fixed number of bytes
// and sends one batch at a time: the next only once the page has taken the previous one. When a
// flood fills it, console lines go first, those of the server with the most lines waiting before
// any other's; every other event is always kept. A server whose lines were dropped gets one
// "server:consoleskipped" {serverId} in their place, so its console reloads the lines it missed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace mavol::shell {

inline constexpr std::string_view kConsoleEvent = "server:console";
inline constexpr std::string_view kConsoleSkippedEvent = "server:consoleskipped";

class EventQueue {
 public:
  struct Limits {
    size_t maxBytes = 4u << 20;       // everything waiting
    size_t maxBatchBytes = 64u << 10;  // one script call (a batch holds at least one event)
  };

  EventQueue() : EventQueue(Limits{}) {}
  explicit EventQueue(Limits limits) : limits_(limits) {}

  // Queues one event. True when the caller must schedule a send (then call take).
  bool push(std::string_view name, const Json& payload);
  // The page can take events from now on; until then they wait. True: schedule a send.
  bool pageReady();
  // The next batch as the JSON text [[name, payload], ...], marked as in flight; nothing when
  // there is nothing to send or the page is not ready.
  std::optional<std::string> take();
  // The page has taken the batch in flight (or it was lost with its page). True when the caller
  // must schedule the next send.
  bool taken();

  size_t bytes() const;  // of the events waiting

 private:
  enum class Kind { Other, Console, Skipped };
  struct Item {
    std::string text;
    Kind kind;
    int64_t serverId;
  };
  bool startSendLocked();
  void makeRoomLocked();

  const Limits limits_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<Item> items_;
  size_t bytes_ = 0;
  std::map<int64_t, size_t> consoleBytes_;  // per server, of its waiting console lines
  std::set<int64_t> skipQueued_;            // servers with a skip notice waiting
  bool pageReady_ = false;
  bool busy_ = false;  // a send is scheduled or a batch is in flight
};

}  // namespace mavol::shell
