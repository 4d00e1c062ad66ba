// The request policy step by step, with a recording backend and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "fake_backend.hpp"
#include "support/fake_clock.hpp"

namespace mavol::remote {
namespace {

using namespace std::chrono_literals;
using mavol::testing::FakeClock;
using testing::FakeBackend;

class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    b->players[1] = {"Alpha", false, 0, true};
    b->players[2] = {"Busy", true, 3, true};
    b->players[3] = {"Blind", true, 0, false};
    b->players[4] = {"Empty", true, 0, true};
    HostOptions o;
    o.B = b;
    o.clock = &clock;
    o.Key = *NewHostKey();
    host = Host::create(o);
  }

  Request req(std::string op, int64_t server = 0, std::string args = "") {
    Request r;
    r.ID = "r" + std::to_string(++seq);
    r.TS = unixSeconds(clock.now()) * 1000;
    r.Dir = "p";
    r.Op = std::move(op);
    r.Server = server;
    r.Args = std::move(args);
    return r;
  }
  Response run(const Request& r, const Device* d = nullptr) {
    return host->Process(d ? *d : phone, r);
  }
  // Both steps of a confirmed op; the second with ack2.
  Response confirmed(const std::string& op, int64_t server, const Device* d = nullptr,
                     std::string args = "") {
    auto first = run(req(op, server, args), d);
    if (!first.Confirm) return first;
    auto r = req(op, server, args);
    r.Confirm = first.Confirm->nonce;
    r.Ack2 = true;
    return run(r, d);
  }

  FakeClock clock;
  std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>();
  std::shared_ptr<Host> host;
  Device phone{"phone1", "Pixel", "", "h", 0, 0, "", ""};
  Device account{"acct_x", "Mavol account (a@b.c)", "", "", 0, 0, "xxxxxxxxxxxxxxxxxxxxxx", "a@b.c"};
  int seq = 0;
};

TEST_F(Policy, DirectionReplayAndRequestBudget) {
  auto r = req("hello");
  r.Dir = "h";
  EXPECT_EQ(run(r).Error, "bad message");

  for (auto skew : {121s, -121s}) {
    auto s = req("hello");
    s.TS += std::chrono::duration_cast<std::chrono::milliseconds>(skew).count();
    EXPECT_EQ(run(s).Error, "phone clock is off or message is stale");
  }
  auto edge = req("hello");
  edge.TS -= 120'000;
  EXPECT_TRUE(run(edge).OK);

  auto noId = req("hello");
  noId.ID = "";
  EXPECT_EQ(run(noId).Error, "missing id");

  auto once = req("hello");
  EXPECT_TRUE(run(once).OK);
  EXPECT_EQ(run(once).Error, "repeated message");
  clock.advance(241s);
  once.TS = unixSeconds(clock.now()) * 1000;
  EXPECT_TRUE(run(once).OK) << "forgotten after 240 s";

  // 60 per minute; refusals add no stamps, so the budget comes back a minute after the first.
  clock.advance(61s);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(run(req("hello")).OK) << i;
  EXPECT_EQ(run(req("hello")).Error, "too many requests, slow down");
  clock.advance(30s);
  EXPECT_EQ(run(req("hello")).Error, "too many requests, slow down");
  clock.advance(30s);
  EXPECT_TRUE(run(req("hello")).OK);
}

TEST_F(Policy, OversizedIdsAndTimesFarOffAreRefusedBeforeAnythingRuns) {
  auto longId = req("hello");
  longId.ID = std::string(65, 'i');
  auto r = run(longId);
  EXPECT_EQ(r.Error, "bad request");
  EXPECT_EQ(r.ID, longId.ID);
  auto edge = req("hello");
  edge.ID = std::string(64, 'i');
  EXPECT_TRUE(run(edge).OK);

  // Far enough out that a time point in nanoseconds would overflow.
  for (int64_t ts : {int64_t(4'600'000'000'000'000'000), -int64_t(4'600'000'000'000'000'000),
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto far = req("servers");
    far.TS = ts;
    EXPECT_EQ(run(far).Error, "phone clock is off or message is stale") << ts;
  }
  EXPECT_EQ(std::count(b->ran.begin(), b->ran.end(), "servers"), 0);
}

TEST(ReplayGuard, HoldsBoundedIdsAndForgetsThemInOrder) {
  Replay r;
  WallTime now = WallClock::now();
  auto ms = [](WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(r.Check("d", std::string(65, 'x'), ms(now), now).error().message, "bad request");
  EXPECT_EQ(r.size(), 0u) << "nothing kept of a refused id";

  // A flood of distinct ids from one device fills its share and is refused beyond it, without
  // forgetting the ids already held; another device is not affected.
  for (size_t i = 0; i < Replay::kReplayPerDevice; ++i)
    ASSERT_TRUE(r.Check("d", "id" + std::to_string(i), ms(now), now)) << i;
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(r.Check("d", "more" + std::to_string(i), ms(now), now).error().message,
              "too many requests, slow down");
  EXPECT_EQ(r.size(), Replay::kReplayPerDevice);
  EXPECT_EQ(r.Check("d", "id0", ms(now), now).error().message, "repeated message");
  EXPECT_TRUE(r.Check("e", "id0", ms(now), now));

  // 240 s on, the first ones are forgotten and the device may send again.
  WallTime later = now + std::chrono::seconds(240) + std::chrono::milliseconds(1);
  EXPECT_TRUE(r.Check("d", "id0", ms(later), later));
  EXPECT_EQ(r.size(), 1u);
}

TEST_F(Policy, OpRulesAndTheirRefusals) {
  EXPECT_EQ(OpRules().size(), 29u);
  struct Case {
    std::string op;
    bool fromAccount;
    std::string error;
    bool logged;
  } cases[] = {
      {"games", false, "not allowed from a paired phone: use the web panel", false},
      {"delete", false, "not allowed from a paired phone: use the web panel", true},
      {"format_disk", false, "not allowed from the phone", false},
      {"format_disk", true, "not allowed from the phone", false},
      {"games", true, "", false},
      {"servers", false, "", false},
  };
  for (const auto& c : cases) {
    size_t logsBefore = b->logs.size();
    auto r = run(req(c.op, 1), c.fromAccount ? &account : &phone);
    EXPECT_EQ(r.Error, c.error) << c.op;
    EXPECT_EQ(r.OK, c.error.empty()) << c.op;
    EXPECT_EQ(b->logs.size() - logsBefore, c.logged ? 1u : 0u) << c.op;
  }
  EXPECT_EQ(b->logs.back(),
            "Remote (Pixel): refused delete: not allowed from a paired phone: use the web panel");
  EXPECT_EQ(b->logServers.back(), 1);
  // Reads run at once with the account flag set, and log nothing.
  EXPECT_EQ(b->ran, (std::vector<std::string>{"games", "servers"}));
  EXPECT_EQ(b->fromAccount, (std::vector<bool>{true, false}));
}

TEST_F(Policy, ConfirmationsAskFirstAndBindTheirAction) {
  auto first = run(req("start", 1));
  ASSERT_TRUE(first.OK);
  ASSERT_TRUE(first.Confirm);
  EXPECT_EQ(first.Confirm->nonce.size(), 22u);
  EXPECT_EQ(first.Confirm->message, "Start \"Alpha\"?");
  EXPECT_FALSE(first.Confirm->secondTap);
  EXPECT_TRUE(b->ran.empty()) << "nothing runs on the first step";

  auto second = [&](auto edit) {
    auto r = req("start", 1);
    r.Confirm = first.Confirm->nonce;
    edit(r);
    return run(r);
  };
  EXPECT_EQ(second([](Request& r) { r.Server = 2; }).Error, "confirmation doesn't match this action");
  EXPECT_EQ(second([](Request& r) { r.Op = "restart"; }).Error,
            "confirmation doesn't match this action");
  EXPECT_EQ(second([](Request& r) { r.Args = "{ }"; }).Error, "confirmation doesn't match this action");
  Device other = phone;
  other.ID = "phone2";
  {
    auto r = req("start", 1);
    r.Confirm = first.Confirm->nonce;
    EXPECT_EQ(run(r, &other).Error, "confirmation doesn't match this action");
  }
  EXPECT_TRUE(second([](Request&) {}).OK);
  EXPECT_EQ(b->ran, std::vector<std::string>{"start"});
  EXPECT_EQ(b->logs.back(), "Remote (Pixel): started \"Alpha\"");
  EXPECT_EQ(second([](Request&) {}).Error, "confirmation expired, try again") << "works once";

  // Byte-exact arguments, and 60 s of life.
  auto withArgs = run(req("backup", 1, R"({"a": 1})"));
  clock.advance(61s);
  auto late = req("backup", 1, R"({"a": 1})");
  late.Confirm = withArgs.Confirm->nonce;
  EXPECT_EQ(run(late).Error, "confirmation expired, try again");

  EXPECT_EQ(run(req("stop", 99)).Error, "server not found");
}

TEST_F(Policy, SecondTapForPlayersAndDestroyOps) {
  struct Case {
    std::string op;
    int64_t server;
    bool second;
    std::string message;
    std::string line;
  } cases[] = {
      {"stop", 4, false, "Stop \"Empty\"?", "Remote (Pixel): stopped \"Empty\""},
      {"stop", 2, true, "Stop \"Busy\"? 3 player(s) online will be disconnected.",
       "Remote (Pixel): stopped \"Busy\" (3 player(s) online, confirmed twice)"},
      {"restart", 3, true,
       "Restart \"Blind\"? Mavol can't see the player count, so people may be playing. They would "
       "be disconnected.",
       "Remote (Pixel): restarted \"Blind\" (player count unknown, confirmed twice)"},
      {"start", 2, false, "Start \"Busy\"?",
       "Remote (Pixel): started \"Busy\" (3 player(s) online, confirmed twice)"},
  };
  for (const auto& c : cases) {
    clock.advance(3s);
    auto first = run(req(c.op, c.server));
    ASSERT_TRUE(first.Confirm) << c.op;
    EXPECT_EQ(first.Confirm->secondTap, c.second);
    EXPECT_EQ(first.Confirm->message, c.message);
    auto r = req(c.op, c.server);
    r.Confirm = first.Confirm->nonce;
    if (c.second) {
      EXPECT_EQ(run(r).Error, "players may be online: confirm again");
      r = req(c.op, c.server);
      r.Confirm = first.Confirm->nonce;
      r.Ack2 = true;
    }
    EXPECT_TRUE(run(r).OK) << c.op;
    EXPECT_EQ(b->logs.back(), c.line);
  }

  // Recomputed at the second step: players arrived after a plain first step.
  clock.advance(3s);
  auto first = run(req("stop", 4));
  EXPECT_FALSE(first.Confirm->secondTap);
  b->players[4].Count = 2;
  auto r = req("stop", 4);
  r.Confirm = first.Confirm->nonce;
  EXPECT_EQ(run(r).Error, "players may be online: confirm again");

  // Destroy ops always need the second tap.
  auto del = run(req("delete", 1), &account);
  EXPECT_TRUE(del.Confirm->secondTap);
  EXPECT_EQ(del.Confirm->message,
            "Permanently delete \"Alpha\"? Its files, backups list entry and history on this PC "
            "are removed. This can't be undone.");
  EXPECT_EQ(run(req("restore", 1), &account).Confirm->message,
            "Restore a backup over \"Alpha\"? The current world files are replaced by the backup.");
}

TEST_F(Policy, ActionBudgets) {
  // One action per server per 2 s.
  EXPECT_TRUE(confirmed("start", 1).OK);
  EXPECT_EQ(confirmed("start", 1).Error, "too many actions, wait a moment");
  clock.advance(2s);
  EXPECT_TRUE(confirmed("start", 1).OK);

  // Three destructive actions per 10 minutes; the fourth is refused, then after the window passes.
  for (int i = 0; i < 3; ++i) {
    clock.advance(3s);
    ASSERT_TRUE(confirmed("delete", 1, &account).OK) << i;
  }
  clock.advance(3s);
  EXPECT_EQ(confirmed("delete", 1, &account).Error,
            "too many destructive actions, wait a few minutes");
  clock.advance(600s);
  EXPECT_EQ(confirmed("delete", 1, &account).Error, "");

  // Ten actions a minute per device, across servers.
  clock.advance(61s);
  for (int i = 10; i < 20; ++i) b->players[i] = {"S", false, 0, true};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(confirmed("start", 10 + i).OK) << i;
  b->players[50] = {"Late", false, 0, true};
  EXPECT_EQ(confirmed("start", 50).Error, "too many actions, wait a moment");
}

TEST_F(Policy, CreateAndFailures) {
  auto noName = run(req("create", 0, R"({"gameId":1})"), &account);
  EXPECT_EQ(noName.Confirm->serverName, "new server");
  EXPECT_EQ(noName.Confirm->message, "Create the server \"\" on this PC?");
  auto named = run(req("create", 0, R"({"name":"  Castle "})"), &account);
  EXPECT_EQ(named.Confirm->serverName, "Castle");
  EXPECT_EQ(named.Confirm->message, "Create the server \"  Castle \" on this PC?");

  b->failures["backup"] = "disk full";
  auto r = confirmed("backup", 1);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "disk full");
  EXPECT_EQ(b->logs.back(), "Remote (Pixel): backup \"Alpha\" failed: disk full");
}

TEST(PolicyParts, VerbsNotesAndArgs) {
  EXPECT_EQ(verbPast("update_postpone"), "postponed the update of");
  EXPECT_EQ(verbPast("mod_check"), "mod_check");
  EXPECT_EQ(playersNote("x", false, 5, true), "");
  EXPECT_EQ(ArgsHash(""), "");
  EXPECT_EQ(ArgsHash("null"), "");
  EXPECT_EQ(ArgsHash("{}").size(), 16u);
  EXPECT_NE(ArgsHash(R"({"a":1})"), ArgsHash(R"({"a": 1})"));

  auto r = parseRequest(R"({"id":"1","ts":5,"d":"p","op":"x","args" : {"b": [1, "}"]} ,"server":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, R"({"b": [1, "}"]})");
  EXPECT_EQ(r->Server, 3);
  EXPECT_FALSE(parseRequest(R"({"id":1})"));
  EXPECT_FALSE(parseRequest("[]"));
}

}  // namespace
}  // namespace mavol::remote
