#pragma once
// The request policy's parts: the op rule table, the confirmation nonces, the sliding-log rate
// limiter and the replay guard, each serialising its own map under its own lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace mavol::remote {

struct Request {
  std::string ID;
  int64_t TS = 0;  // Unix milliseconds
  std::string Dir, Op;
  int64_t Server = 0;
  std::string Range, Confirm;
  bool Ack2 = false;
  // The "args" member's bytes exactly as received ("" when absent): the confirmation binds them.
  std::string Args;
  bool FromAccount = false;
};
// Reads a request's plaintext, keeping the raw span of "args".
Result<Request> parseRequest(std::string_view text);

struct ConfirmInfo {
  std::string nonce, op;
  int64_t server = 0;
  std::string serverName;
  int64_t players = 0;
  bool playersKnown = false, secondTap = false;
  std::string message;
};

struct Response {
  std::string ID;
  bool OK = false;
  std::string Error;
  std::optional<Json> Data;
  std::optional<ConfirmInfo> Confirm;
};
Json toJson(const Response& r);

struct PlayerState {
  std::string Name;
  bool Running = false;
  int64_t Count = 0;
  bool Known = false;
};

struct OpRule {
  bool Confirm = false, Action = false, Account = false, Destroy = false;
};
const std::map<std::string, OpRule>& OpRules();
Result<OpRule> Check(const std::string& op);
// The rule found is returned with the error too, so that refusals of actions can be logged.
std::pair<OpRule, std::optional<Error>> CheckFor(const std::string& op, bool isAccount);

std::string ArgsHash(std::string_view rawArgs);
bool NeedsSecondTap(const std::string& op, const OpRule& rule, const PlayerState& p);
std::string verbPast(const std::string& op);
std::string playersNote(const std::string& serverName, bool running, int64_t count, bool known);
std::string confirmMessage(const std::string& op, const std::string& serverName, bool running,
                           int64_t count, bool known, bool secondTap, std::string_view rawArgs);

class Confirms {
 public:
  Result<std::string> Issue(const std::string& device, const std::string& op,
                            const std::string& args, int64_t server, bool second, WallTime now);
  Status Consume(const std::string& nonce, const std::string& device, const std::string& op,
                 const std::string& args, int64_t server, bool ack2, bool secondNow, WallTime now);

 private:
  struct Pending {
    std::string device, op, args;
    int64_t server = 0;
    bool second = false;
    WallTime exp;
  };
  std::mutex mu_;
  std::map<std::string, Pending> pending_;
};

class Limiter {
 public:
  bool Allow(const std::string& key, size_t n, std::chrono::nanoseconds window, WallTime now);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<WallTime>> log_;
};

// Request ids seen in the last 240 s. Ids are at most kMaxRequestID bytes and each device keeps
// at most kReplayPerDevice of them, so a flood of distinct ids costs bounded memory; entries
// expire oldest first, so a check costs only what it forgets.
class Replay {
 public:
  static constexpr size_t kMaxRequestID = 64;
  static constexpr size_t kReplayPerDevice = 512;

  Status Check(const std::string& device, const std::string& id, int64_t tsMs, WallTime now);
  size_t size();  // ids held, all devices together

 private:
  struct Seen {
    WallTime at;
    std::string device, key;
  };
  std::mutex mu_;
  std::deque<Seen> order_;  // in the order recorded
  std::unordered_set<std::string> keys_;
  std::unordered_map<std::string, size_t> perDevice_;
};

}  // namespace mavol::remote
