// Console intake: folding, the ring, the output parser, and the readers on a real process.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "process/fixture.hpp"

namespace mavol::process::testing {
namespace {

// An instance without a process: lines are fed as the readers would.
class ConsoleTest : public ProcessTest {
 protected:
  // Builds the Instance directly on the manager without Start, so no process or reader thread
  // feeds it. The server row is really created in the database, which lets status, activity and
  // player count be read back by id. compileRegex is called by hand here because Start, which is
  // skipped, is not there to prepare the patterns.
  std::unique_ptr<Instance> instance(database::Game g, const std::string& name = "Test server") {
    auto srv = makeServer(name, g.Slug);
    auto inst = std::make_unique<Instance>(*mgr, srv, g);
    inst->compileRegex();
    return inst;
  }
  // Takes over the rest of the terraria entry but replaces all four patterns, so none of the
  // catalogue's own patterns can match in a test that uses this.
  database::Game custom(std::string ready, std::string join, std::string leave, std::string chat) {
    auto g = catalogueGame("terraria");
    g.ConsoleReadyRegex = std::move(ready);
    g.ConsoleJoinRegex = std::move(join);
    g.ConsoleLeaveRegex = std::move(leave);
    g.ConsoleChatRegex = std::move(chat);
    return g;
  }
  // Copies the texts under inst.mu and releases the lock on return, so a caller can compare the
  // result without holding it.
  std::vector<std::string> texts(Instance& inst) {
    std::lock_guard lock(inst.mu);
    std::vector<std::string> out;
    for (const auto& l : inst.console) out.push_back(l.Text);
    return out;
  }
};

TEST_F(ConsoleTest, RepeatsFoldIntoOneNotice) {
  auto inst = instance(catalogueGame("minecraft-java"));
  inst->handleLine("out", "");  // the first line is no repeat of nothing
  for (int i = 0; i < 10; ++i) {
    inst->handleLine("out", "same");
    // This arrives after the fifth "same". It is missing from the expected texts and the count
    // still reaches 9, so such a line is dropped without breaking the run.
    if (i == 4) inst->handleLine("err", "[net] unexpected long frame");
  }
  inst->handleLine("out", "other");
  inst->handleLine("out", "two");
  inst->handleLine("err", "two");  // the other stream repeats it too
  inst->handleLine("out", "end");
  inst->handleLine("out", "end");  // a run that ends with the process is never reported
  // A notice appears when a different line ends the run: ten "same" lines leave the first one plus
  // a count of 9, written just before "other". Two "two" lines give a count of 1 and the singular
  // "time".
  EXPECT_EQ(texts(*inst), (std::vector<std::string>{
                              "", "same", "Mavol: (previous line repeated 9 more times)", "other",
                              "two", "Mavol: (previous line repeated 1 more time)", "end"}));
  EXPECT_EQ(rec.lines(), texts(*inst)) << "every buffered line is emitted, in order";
  auto ev = rec.named("server:console");
  // Event 0 is the empty line, event 1 is "same" and event 2 is the notice, which carries its own
  // kind instead of the stream's.
  EXPECT_EQ(ev[2].payload["line"]["kind"], "system");
  EXPECT_EQ(ev[1].payload["serverId"], inst->id());
  EXPECT_TRUE(parseRfc3339(std::string(ev[1].payload["line"]["time"])));
}

TEST_F(ConsoleTest, RingKeepsTheNewestThousand) {
  auto inst = instance(catalogueGame("minecraft-java"));
  for (int i = 1; i <= 1001; ++i) inst->handleLine("out", "line " + std::to_string(i));
  auto t = texts(*inst);
  ASSERT_EQ(t.size(), 1000u);
  EXPECT_EQ(t.front(), "line 2");
  EXPECT_EQ(t.back(), "line 1001");
}

TEST_F(ConsoleTest, ConsoleCopiesTheNewestLines) {
  auto srv = makeServer();
  EXPECT_TRUE(mgr->Console(srv.ID, 0).empty()) << "not running";
  mgr->InjectConsole(srv.ID, "cmd", "ignored");
  // The wait option keeps the process alive, so no stop notice is added while the lines are
  // counted.
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--print a --print b --wait")));
  ASSERT_TRUE(rec.waitForLine("b"));
  mgr->InjectConsole(srv.ID, "err", "RCON: refused");
  // The buffer holds four lines: the launch notice, "a", "b" and the injected one. The line
  // injected before the start is not among them. Zero, a negative number and a number above the
  // size all return the whole buffer.
  struct Case {
    int n;
    size_t want;
  } cases[] = {{0, 4}, {-1, 4}, {4, 4}, {9, 4}, {2, 2}, {1, 1}};
  for (const auto& c : cases) {
    auto lines = mgr->Console(srv.ID, c.n);
    EXPECT_EQ(lines.size(), c.want) << c.n;
    EXPECT_EQ(lines.back().Text, "RCON: refused");
    EXPECT_EQ(lines.back().Kind, "err");
  }
}

TEST_F(ConsoleTest, ReadyJoinLeaveAndChat) {
  auto inst = instance(catalogueGame("minecraft-java"), "Alpha");
  inst->handleLine("out", "[12:00:00] [Server thread/INFO]: Done (3.1s)! For help");
  inst->handleLine("out", "[12:00:00] [Server thread/INFO]: Done (3.2s)! again");
  inst->handleLine("out", "[12:00:01] [Server thread/INFO]: Steve joined the game");
  inst->handleLine("out", "[12:00:02] [Server thread/INFO]: <Steve> hello there");
  inst->handleLine("out", "[12:00:03] [Server thread/INFO]: Alex joined the game");
  inst->handleLine("out", "[12:00:04] [Server thread/INFO]: Steve left the game");

  // Two lines match the ready pattern, yet a single status event and a single activity entry are
  // expected: the second match changes nothing.
  EXPECT_EQ(rec.statuses(), std::vector<std::string>{"running"});
  EXPECT_EQ(storedStatus(inst->id()), "running");
  int ready = 0;
  auto logs = db->RecentLogs(20);
  for (const auto& l : *logs) ready += l.Message == "Server ready: Alpha";
  EXPECT_EQ(ready, 1);

  std::vector<int64_t> counts;
  for (auto& e : rec.named("server:players")) counts.push_back(e.payload["count"]);
  // One event follows each change of the player set: Steve joins (1), Alex joins (2), Steve leaves
  // (1). The chat line sends none.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 1}));
  db->Flush();  // sessions and counts go through the store's writer queue
  EXPECT_EQ(db->GetServer(inst->id())->PlayerCount, 1);
  auto chat = rec.named("server:chat");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].payload, (Json{{"serverId", inst->id()}, {"player", "Steve"}, {"message", "hello there"}}));
  std::vector<std::string> joins, leaves;
  for (auto& e : rec.named("server:playerjoin")) joins.push_back(e.payload["player"]);
  for (auto& e : rec.named("server:playerleave")) leaves.push_back(e.payload["player"]);
  EXPECT_EQ(joins, (std::vector<std::string>{"Steve", "Alex"}));
  EXPECT_EQ(leaves, (std::vector<std::string>{"Steve"}));
  auto history = db->PlayerHistory(inst->id());
  ASSERT_TRUE(history);
  // Leaving ends a session but keeps the player in the history, so Steve is still listed, as
  // offline.
  ASSERT_EQ(history->size(), 2u);
  for (const auto& p : *history) EXPECT_EQ(p.Online, p.Name == "Alex") << p.Name;
}

TEST_F(ConsoleTest, PatternEdgeCases) {
  // No group in the join pattern: the whole match, trimmed. One group in the chat pattern: no
  // player. Lines with <BOT> add nobody but still chat.
  auto inst = instance(custom("(", " joined [a-z]+ ", "left (\\w+)", "says: (.*)"));
  // "(" does not compile as a pattern. That disables readiness alone; the join and chat patterns
  // of the same game go on working below.
  inst->handleLine("out", "Server started");
  // The join pattern matches " joined bob ", and trimming leaves "joined bob" as the player's
  // name.
  inst->handleLine("out", "x joined bob now");
  inst->handleLine("out", "<BOT> joined robo says: beep");
  inst->handleLine("out", "anon says: hi");
  EXPECT_TRUE(rec.statuses().empty()) << "an invalid ready pattern never makes it running";
  {
    // The braces release the instance's lock before the test goes on.
    std::lock_guard lock(inst->mu);
    EXPECT_EQ(inst->players, (std::set<std::string>{"joined bob"}));
  }
  auto chat = rec.named("server:chat");
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].payload["message"], "beep");
  EXPECT_EQ(chat[1].payload["player"], "");
  EXPECT_EQ(chat[1].payload["message"], "hi");

  auto blank = instance(custom("  ", "", "", ""), "Blank");
  blank->handleLine("out", "Server started");
  // Both instances report to the same recorder, so the empty list covers the first one as well.
  EXPECT_TRUE(rec.statuses().empty());
}

TEST_F(ConsoleTest, BedrockJoinRecordsTheXuid) {
  auto be = instance(catalogueGame("minecraft-bedrock"), "Bedrock");
  be->handleLine("out", "[INFO] Player connected: Steve, xuid: 2535412345678901");
  // The line has the same "xuid:" tail, but the game is not Bedrock: the name is recorded and the
  // id stays empty.
  auto java = instance(custom("", "connected: (\\w+)", "", ""), "Other");
  java->handleLine("out", "connected: Alex, xuid: 99");
  // Joins reach the store through its writer queue, so the history is read after a flush.
  db->Flush();
  auto history = db->PlayerHistory(be->id());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].PlayerID, "2535412345678901");
  auto other = db->PlayerHistory(java->id());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].PlayerID, "");
}

TEST_F(ConsoleTest, ThePatternsKeepTheirOwnFlagsWhenTriedTogether) {
  // All patterns are first searched as one alternation; a flag of one must not reach another.
  auto inst = instance(custom("(?i)server started", "Joined: (\\w+)", "^Left: (\\w+)$", ""));
  inst->handleLine("out", "JOINED: bob");
  inst->handleLine("out", "x Left: bob");
  // This matches through the ready pattern's own (?i). Afterwards amy joins and leaves and bob
  // joins, which leaves bob alone in the set.
  inst->handleLine("out", "SERVER STARTED");
  inst->handleLine("out", "Joined: amy");
  inst->handleLine("out", "Joined: bob");
  inst->handleLine("out", "Left: amy");
  EXPECT_EQ(rec.statuses(), std::vector<std::string>{"running"});
  std::lock_guard lock(inst->mu);
  EXPECT_EQ(inst->players, (std::set<std::string>{"bob"}));
}

TEST_F(ConsoleTest, JoinsAndLeavesNeverWaitForTheStore) {
  // The store's writer is held (a slow disk): the lines, their events and the player count still
  // go through at once, and the writes land in order once it moves again.
  std::promise<void> release;
  std::shared_future<void> disk = release.get_future().share();
  // Queued before any line is handled, so the player writes line up behind a task that blocks
  // until the promise is set.
  db->Enqueue([disk](database::DB&) { disk.wait(); });
  auto inst = instance(catalogueGame("minecraft-java"));
  for (int round = 0; round < 3; ++round) {
    inst->handleLine("out", "[12:00:01] [Server thread/INFO]: Steve joined the game");
    inst->handleLine("out", "[12:00:02] [Server thread/INFO]: Alex joined the game");
    inst->handleLine("out", "[12:00:03] [Server thread/INFO]: Steve left the game");
    inst->handleLine("out", "[12:00:04] [Server thread/INFO]: Alex left the game");
  }
  // Three rounds of four changes give 12 count events, and two joins a round give 6. They are
  // checked before the release, so none of them can have waited for the writer.
  EXPECT_EQ(rec.named("server:players").size(), 12u);
  EXPECT_EQ(rec.named("server:playerjoin").size(), 6u);
  // The release has to come before Flush, which would otherwise wait for the blocked task.
  release.set_value();
  db->Flush();
  auto history = db->PlayerHistory(inst->id());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  for (const auto& p : *history) {
    EXPECT_EQ(p.Sessions, 3) << p.Name;
    EXPECT_FALSE(p.Online) << p.Name;
  }
  EXPECT_EQ(db->GetServer(inst->id())->PlayerCount, 0);
}

TEST(ConsoleLineTime, IsTheLocalRfc3339TextWithItsFraction) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{500'000'000}, int64_t{123'456'789},
                     int64_t{999'999'999}, int64_t{100}}) {
    // The base is a whole number of seconds, so ns alone is the fraction. The values cover no
    // fraction, trailing zeros, leading zeros and all nine digits.
    WallTime t{std::chrono::nanoseconds(1'800'000'000'000'000'000 + ns)};
    EXPECT_EQ(formatLineTime(t), formatRfc3339LocalNano(t)) << ns;
    // The old content is longer than the result, so any of it left behind would show in the
    // comparison.
    std::string reused = "something longer than any time text, to be replaced entirely";
    formatLineTime(t, reused);
    EXPECT_EQ(reused, formatRfc3339LocalNano(t)) << ns;
  }
}

TEST_F(ConsoleTest, DontStarveTogetherUsesItsAnnouncements) {
  auto inst = instance(catalogueGame("dont-starve-together"));
  // The two trailing spaces must not become part of the name.
  inst->handleLine("out", "[00:01:00]: [Join Announcement] Wilson  ");
  std::lock_guard lock(inst->mu);
  EXPECT_EQ(inst->players, (std::set<std::string>{"Wilson"}));
}

// The readers on a real process: line ends, invalid UTF-8, an over-long line, an unterminated
// last line, and nothing lost from a fast writer.
TEST_F(ConsoleTest, ReadersSplitCleanAndCutLines) {
  std::string script = tmp / "script.txt";
  std::ofstream(script) << "raw-hex 63726c660d0d0a\n"        // "crlf\r\r\n"
                           "raw-hex ff41c3a90a\n"            // invalid byte, "A", "é"
                           "long 1572864\n"                  // 1.5 MiB
                           "print after long\n"
                           "flood 1001\n"
                           "raw-hex 7461696c\n";             // "tail" without a line break
  auto srv = makeServer();
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--script " + script)));
  // The script writes "tail" last on the same stream, so once it is recorded the earlier lines are
  // too. The limit is longer than the default because of the long line and the flood.
  ASSERT_TRUE(rec.waitForLine("tail", 60s));
  auto lines = rec.lines();
  ASSERT_GE(lines.size(), 5u);
  // Index 0 is the launch notice, so the script's output starts at 1. Both carriage returns before
  // the line feed are removed.
  EXPECT_EQ(lines[1], "crlf");
  // The invalid byte becomes U+FFFD, three bytes in UTF-8. The literal is split because a hex
  // escape takes in all following hex digits and would swallow the "A".
  EXPECT_EQ(lines[2], "\xEF\xBF\xBD" "A\xC3\xA9");
  // Of 1572864 bytes, 1048576 are kept. The other 524288 are discarded and do not start a new
  // line, as the next entry shows.
  EXPECT_EQ(lines[3], std::string(1 << 20, 'x')) << "cut at 1 MiB";
  EXPECT_EQ(lines[4], "after long");
  std::vector<std::string> flood;
  // The stop notice comes from the manager and not from the game, so it is skipped wherever it
  // lands.
  for (size_t i = 5; i < lines.size() && lines[i] != "tail"; ++i)
    if (lines[i] != "Mavol: server stopped.") flood.push_back(lines[i]);
  // The recorder keeps all events, so 1001 lines can be checked here although the ring would hold
  // 1000.
  ASSERT_EQ(flood.size(), 1001u);
  for (int i = 0; i < 1001; ++i)
    ASSERT_EQ(flood[static_cast<size_t>(i)], "flood line " + std::to_string(i + 1));
}

}  // namespace
}  // namespace mavol::process::testing
