/*
 * Stands in for the program behind the remote host, so tests can script its answers, hold
 * operations midway and inspect what the host reported. One mutex guards the state and one
 * condition variable signals each change that a test can wait for. The fields are public: a test
 * that touches them directly takes no lock, so it must do so when no host thread is using them.
 */
#pragma once
// A recording Backend for the host's tests: ops answer from a table, players from a map.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "remote/host.hpp"

namespace mavol::remote::testing {

class FakeBackend : public Backend {
 public:
  // An op enters `ran` only once it is let through, so a held one doesn't show there; scripted
  // failures are recorded too. `fromAccount` runs parallel to `ran`.
  Result<Json> Do(const std::string& op, const Request& req) override {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // Waiting gives up the mutex, so other calls go on meanwhile. An op that isn't held passes
    // without unlocking, so waitHeld never counts it.
    cv.wait(lock, [&] { return !held.contains(op); });
    --waiting;
    ran.push_back(op);
    fromAccount.push_back(req.FromAccount);
    if (auto it = failures.find(op); it != failures.end()) return fail(it->second);
    return Json{{"ran", op}};
  }
  void Event(const std::string& name, const Json& payload) override {
    std::lock_guard lock(mu);
    events.push_back({name, payload});
    cv.notify_all();
  }
  std::string HostName() override { return "test-pc"; }
  void Log(const std::string& text, int64_t serverId) override {
    std::lock_guard lock(mu);
    logs.push_back(text);
    logServers.push_back(serverId);
  }
  Result<PlayerState> Players(int64_t id) override {
    std::lock_guard lock(mu);
    auto it = players.find(id);
    if (it == players.end()) return fail("server not found");
    return it->second;
  }
  void SaveDevices(const std::vector<Device>& list) override {
    std::lock_guard lock(mu);
    // Kept as text, so each save stays as it was written.
    saved.push_back(dumpJson(devicesToJson(list)));
  }

  // The payloads of one event, in order.
  std::vector<Json> eventsNamed(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // Counts from the start of the recording, not from this call, so a second event of the same name
  // needs a count of 2. Returns false on timeout.
  bool waitEvent(const std::string& name, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (auto& e : events) n += e.first == name;
      return n >= count;
    });
  }
  // Ops in `held` wait in Do until release; waitHeld returns once n calls are waiting.
  void hold(const std::string& op) {
    std::lock_guard lock(mu);
    held.insert(op);
  }
  // Frees the ops of every name at once.
  void release() {
    std::lock_guard lock(mu);
    held.clear();
    cv.notify_all();
  }
  bool waitHeld(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::vector<bool> fromAccount;
  std::map<std::string, std::string> failures;
  std::map<int64_t, PlayerState> players;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> logs;
  std::vector<int64_t> logServers;
  std::vector<std::string> saved;
  std::set<std::string> held;
  size_t waiting = 0;
};

}  // namespace mavol::remote::testing
