/*
 * Checks how chain settings are parsed from JSON and how a chained restart then runs, without a
 * real server or real waiting. The parsing test compares cleaned values and error prefixes. The
 * run tests parse a payload, hand the result to runChain with operations that append to a shared
 * log, and compare both the outcome string and the whole log. An extra, missing or reordered
 * warning, sleep, backup or restart therefore fails a test even when the outcome is right.
 */
#include "app/chain.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace mavol::app {
namespace {

// Separates two kinds of bad input: integers out of range are dropped or replaced by the default,
// while wrong types and malformed JSON are errors. For example, [0,5,200,5,-1,1] becomes 5, 5, 1,
// with order and duplicates kept, and waitMax accepts 0 and 1440 but falls back to 60 for -1 and
// 1441.
TEST(ParseChain, DefaultsCleanupAndStrictTypes) {
  struct Case {
    const char* payload;
    std::vector<int64_t> countdown;
    int64_t waitMax;
  } ok[] = {
      {"", {10, 5, 1}, 60},
      {"  \n\t", {10, 5, 1}, 60},
      {R"({"countdown":[0,5,200,5,-1,1]})", {5, 5, 1}, 60},
      {R"({"countdown":[]})", {}, 60},
      {R"({"countdown":null,"waitMax":0})", {10, 5, 1}, 0},
      {R"({"waitMax":1440,"unknown":"x"})", {10, 5, 1}, 1440},
      {R"({"waitMax":1441})", {10, 5, 1}, 60},
      {R"({"waitMax":-1})", {10, 5, 1}, 60},
  };
  for (const auto& c : ok) {
    auto spec = parseChain(c.payload);
    ASSERT_TRUE(spec) << c.payload << ": " << spec.error().message;
    EXPECT_EQ(spec->Countdown, c.countdown) << c.payload;
    EXPECT_EQ(spec->WaitMax, c.waitMax) << c.payload;
  }

  // A message of only spaces counts as absent and yields the default text, with {m} left in place
  // until a warning is sent.
  auto full = parseChain(
      R"({"message":"  ","emptyOnly":false,"backupFirst":true,"command":"save-all"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Message, "Server restarting in {m} minute(s)");
  EXPECT_FALSE(full->EmptyOnly);
  EXPECT_TRUE(full->BackupFirst);
  EXPECT_EQ(full->Command, "save-all");

  // Integers must also be written as integers: 1e1 and 10.0 are refused although their values are
  // whole. A number too large for int64_t is an error, not a fallback to the default, and so is a
  // second JSON value after the first.
  for (const char* bad : {
           R"({"countdown":"10,5,1"})", R"({"countdown":[1.5]})", R"({"countdown":[1,"2"]})",
           R"({"waitMax":1.5})", R"({"waitMax":1e1})", R"({"waitMax":10.0})",
           R"({"waitMax":99999999999999999999})", R"({"emptyOnly":"true"})",
           R"({"backupFirst":1})", R"({"message":5})", R"({"command":["x"]})", "[1]", "\"x\"",
           "{", R"({"waitMax":5} {})", "not json"}) {
    auto spec = parseChain(bad);
    ASSERT_FALSE(spec) << bad;
    EXPECT_TRUE(spec.error().message.starts_with("invalid chain settings: ")) << spec.error().message;
  }
}

// Substitute operations that write down every call; the player counts come from a script (the
// last one repeats) and sleeps are instant, or cut short once `closing` is set.
struct Rig {
  bool running = true;
  std::deque<bool> runningScript;  // answers in turn, then `running` stays
  std::deque<int64_t> players{0};
  Status backupResult = ok();
  Status restartResult = ok();
  bool closing = false;
  std::vector<std::string> calls;

  // The lambdas capture this, so the Rig must outlive the returned operations. Reads of running
  // and players leave no entry in calls, so an expected log doesn't show how often they were
  // polled.
  ChainOps ops() {
    return {
        .running =
            [this] {
              // Storing the popped answer makes the last one stick: {true, false} answers true,
              // false, false and so on. The initial running value matters only when the script is
              // empty.
              if (!runningScript.empty()) {
                running = runningScript.front();
                runningScript.pop_front();
              }
              return running;
            },
        .players =
            [this] {
              // The script needs at least one entry, since front() is read unconditionally. {0, 2,
              // 0} answers 0, 2, 0, then 0 for good.
              int64_t n = players.front();
              if (players.size() > 1) players.pop_front();
              return n;
            },
        .warn = [this](const std::string& m) { calls.push_back("warn " + m); },
        .command = [this](const std::string& c) { calls.push_back("command " + c); },
        .backup = [this] { calls.push_back("backup"); return backupResult; },
        .restart = [this] { calls.push_back("restart"); return restartResult; },
        .log = [this](std::string_view level, const std::string& l) {
          calls.push_back(std::string(level) + ": " + l);
        },
        .sleep =
            [this](std::chrono::seconds d) {
              // The sleep is logged before the result is returned, so a wait cut short still
              // appears in the expected calls.
              calls.push_back("sleep " + std::to_string(d.count()));
              return !closing;
            },
    };
  }
};

// Only for payloads that parse, because the result is dereferenced unchecked.
ChainSpec spec(std::string_view payload) { return *parseChain(payload); }

using Calls = std::vector<std::string>;

TEST(RunChain, WarnsInOrderAndRestartsAfterTheCountdown) {
  Rig r;
  r.players = {-1};  // unknown counts as players
  EXPECT_EQ(runChain(r.ops(), spec(R"({"countdown":[0,5,200,5,-1,1],"emptyOnly":false,
                                       "message":"{m} min, {m}!","command":"save"})")),
            "restarted");
  // The duplicate 5 warns twice with no sleep between. Four one-minute sleeps then lead from 5
  // down to 1, and one more follows the last warning before the command, its 3 second pause and
  // the restart.
  Calls want{"warn 5 min, 5!", "warn 5 min, 5!"};
  for (int i = 0; i < 4; ++i) want.push_back("sleep 60");
  want.insert(want.end(), {"warn 1 min, 1!", "sleep 60", "command save", "sleep 3", "restart",
                           "info: Chained restart completed"});
  EXPECT_EQ(r.calls, want);
}

// Scripts are consumed one answer per poll, so each row depends on where runChain polls; adding or
// moving a poll shifts the answers. In the row that empties during the countdown, 0 passes the
// starting check, 2 causes the warning, and 0 after one sleep leads to the restart without the
// second minute.
TEST(RunChain, EarlyEnds) {
  struct Case {
    const char* name;
    const char* payload;
    bool running;
    std::deque<bool> runningScript;
    std::deque<int64_t> players;
    bool backupFails, restartFails;
    std::string outcome;
    Calls calls;
    // Last and defaulted, so rows that don't involve closing can leave it out.
    bool closing = false;
  } cases[] = {
      {"stopped", "", false, {}, {0}, false, false, "skipped-stopped",
       {"info: Chained restart skipped: server is not running"}},
      {"unknown count", "", true, {}, {-1}, false, false, "skipped-unknown",
       {"info: Chained restart skipped: Player count unavailable, so Mavol won't restart or "
        "update this server automatically (it never assumes it's empty)."}},
      {"players at the start", "", true, {}, {3}, false, false, "skipped-players",
       {"info: Chained restart skipped: 3 player(s) online and only-when-empty is on"}},
      {"backup fails", R"({"backupFirst":true,"emptyOnly":false})", true, {}, {4}, true, false,
       "backup-failed", {"backup", "error: Chained restart aborted: backup failed: disk full"}},
      {"empty server", "", true, {}, {0}, false, false, "restarted",
       {"sleep 60", "restart", "info: Chained restart completed"}},
      {"empties during the countdown", R"({"countdown":[2]})", true, {}, {0, 2, 0}, false, false,
       "restarted", {"warn Server restarting in 2 minute(s)", "sleep 60", "restart",
                     "info: Chained restart completed"}},
      {"stopped in the countdown", R"({"emptyOnly":false,"countdown":[1]})", true, {true, false}, {2},
       false, false, "cancelled",
       {"warn Server restarting in 1 minute(s)", "sleep 60",
        "info: Chained restart cancelled: server stopped during countdown"}},
      {"stopped in the wait", R"({"countdown":[],"waitMax":5})", true, {true, true, false}, {0, 2},
       false, false, "cancelled",
       {"sleep 60", "info: Chained restart cancelled: server stopped during countdown"}},
      {"no wait", R"({"countdown":[],"waitMax":0})", true, {}, {0, 1}, false, false,
       "skipped-players",
       {"info: Chained restart skipped: players stayed online \u2014 nobody was kicked"}},
      {"waits then gives up", R"({"countdown":[],"waitMax":2})", true, {}, {0, 1}, false, false,
       "skipped-players",
       {"sleep 60", "sleep 60",
        "info: Chained restart skipped: players stayed online \u2014 nobody was kicked"}},
      {"empties in the wait", R"({"countdown":[],"waitMax":9})", true, {}, {0, 1, 1, 0}, false,
       false, "restarted", {"sleep 60", "sleep 60", "restart", "info: Chained restart completed"}},
      {"restart fails", R"({"countdown":[]})", true, {}, {0}, false, true, "restart-failed",
       {"restart", "error: Chained restart failed: busy"}},
      // The application ending cuts the waits short: the server is being stopped, not restarted.
      {"closing in the countdown", R"({"emptyOnly":false,"countdown":[2]})", true, {}, {2}, false,
       false, "cancelled",
       {"warn Server restarting in 2 minute(s)", "sleep 60",
        "info: Chained restart cancelled: server stopped during countdown"},
       true},
      {"closing in the wait", R"({"countdown":[],"waitMax":5})", true, {}, {0, 1}, false, false,
       "cancelled", {"sleep 60", "info: Chained restart cancelled: server stopped during countdown"},
       true},
      {"closing before the restart", R"({"countdown":[],"emptyOnly":false,"command":"save"})", true,
       {}, {1}, false, false, "cancelled",
       {"command save", "sleep 3", "info: Chained restart cancelled: server stopped during countdown"},
       true},
  };
  // A fresh Rig for each row keeps logs and half-used scripts from leaking into the next; the
  // scripts are copied because polling consumes them.
  for (const auto& c : cases) {
    Rig r;
    r.running = c.running;
    r.runningScript = c.runningScript;
    r.players = c.players;
    r.closing = c.closing;
    if (c.backupFails) r.backupResult = fail("disk full");
    if (c.restartFails) r.restartResult = fail("busy");
    EXPECT_EQ(runChain(r.ops(), spec(c.payload)), c.outcome) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace mavol::app
