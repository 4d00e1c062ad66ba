// Mod management and update checks on a real store, a fake clock, a stand-in of the Steam Web
// API on loopback and the fake steamcmd.sh.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/http_stand_in.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "common/text.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake clock starts at this second, so the tests can give CheckedAt and RetryAt as exact
// offsets from it, such as kNow + 1800.
constexpr int64_t kNow = 1'700'000'000;
const std::string kDetails = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";
const std::string kCollection = "/ISteamRemoteStorage/GetCollectionDetails/v1/";

// The Steam Web API: answers by path, counts requests.
class SteamStandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  SteamStandIn() {
    // One catch-all route looks its handler up on each request, so a test can swap an answer with
    // on() while the server runs. Requests to paths without a handler are counted too.
    in_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        ++counts_[req.path];
        // An unknown path gets an empty handler here, which leads to the 404 below. The handler is
        // copied out and run after the lock is released: one that blocks, as in the deadline test,
        // would otherwise hold up on() and count() as well.
        h = handlers_[req.path];
      }
      if (h) h(req, res);
      else res.status = 404;
    });
    in_.start();
  }
  void on(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  // Item i of ids gets title names[i] and the update time.
  void items(const std::vector<std::string>& ids, const std::vector<std::string>& titles, std::vector<int64_t> updated) {
    // The three lists are read by the same index, so titles and updated must be at least as long
    // as ids. Titles go into the JSON unescaped and must not hold quotes or backslashes.
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i)
      list += (i ? "," : "") + std::string(R"({"publishedfileid":")") + ids[i] + R"(","result":1,"title":")" +
              titles[i] + R"(","time_updated":)" + std::to_string(updated[i]) + "}";
    std::string body = R"({"response":{"publishedfiledetails":[)" + list + "]}}";
    // The body is fixed when items() is called and sent whatever IDs the request asks for. A later
    // call to items() or rateLimit() on this path replaces it.
    on(kDetails, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  }
  void rateLimit(const std::string& path, int seconds) {
    on(path, [seconds](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_header("Retry-After", std::to_string(seconds));
    });
  }
  int count(const std::string& path) {
    // Requests arrive on the server's threads, hence the lock. A path that was never asked counts
    // as 0.
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string base() const { return in_.url(""); }

 private:
  StandIn<> in_;
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> counts_;
};

// Writes the part of a Workshop manifest that carries install times. The pair {"101", 1000}
// becomes an entry "101" whose "timeupdated" is "1000", inside WorkshopItemsInstalled.
std::string acf(const std::vector<std::pair<std::string, int64_t>>& items) {
  std::string out = "\"AppWorkshop\"\n{\n\"WorkshopItemsInstalled\"\n{\n";
  for (const auto& [id, t] : items) out += "\"" + id + "\"\n{\n\"timeupdated\"\t\"" + std::to_string(t) + "\"\n}\n";
  return out + "}\n}\n";
}

class Mods : public AppServers {
 protected:
  // The details and collection lookups are led to the loopback server through this variable. steam
  // is declared before env_, so its server is already running when base() is asked for the
  // address.
  Mods() : env_("MAVOL_TEST_ENDPOINTS", "steamapi=" + steam.base() + ",*=https://127.0.0.1:9") {
    // gtest runs the constructor before SetUp(), so the clock and the sleeper are in place before
    // any set-up code runs. The app keeps plain pointers to both.
    app.core.clock = &clock;
    app.mods.checks.sleeper = &sleeper;
  }

  // gtest's ASSERT macros need a function that returns void, so a failed creation is noted with
  // EXPECT and an empty server is handed back.
  database::Server server(const std::string& slug, const std::string& name = "Alpha") {
    app::NewServerInput in;
    in.Name = name;
    in.GameID = catalogueGame(slug).ID;
    auto s = app.servers.CreateServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    return s ? *s : database::Server{};
  }
  // A Zomboid server whose ini names the ids, each installed (by the Workshop manifest) at t.
  database::Server zomboid(const std::vector<std::string>& ids, int64_t t) {
    auto s = server("project-zomboid");
    fs::create_directories(s.Directory + "/Zomboid/Server");
    // IDs 101 and 102 give the line "WorkshopItems=101;102". The paths hang on s.Directory, so the
    // server has to be created first.
    writeText(s.Directory + "/Zomboid/Server/servertest.ini", "WorkshopItems=" + mavol::join(ids, ";") + "\n");
    std::vector<std::pair<std::string, int64_t>> times;
    // With one install time for all items, the time Steam reports decides the state: against t =
    // 1000, an update time of 900 means current and 5000 means an update is available.
    for (const auto& id : ids) times.emplace_back(id, t);
    fs::create_directories(s.Directory + "/steamapps/workshop");
    writeText(s.Directory + "/steamapps/workshop/appworkshop_108600.acf", acf(times));
    return s;
  }
  // A lookup that Steam refuses still gives a successful result: the trouble is in the report's
  // Error and RetryAt, which the tests compare. This EXPECT fails only when the check itself
  // returns an error.
  app::ModReport check(int64_t id) {
    auto r = app.mods.CheckModUpdates(id);
    EXPECT_TRUE(r) << errorOf(r);
    return r ? *r : app::ModReport{};
  }
  int checkedEvents(int64_t id) {
    // Other servers' events don't count, and a payload without a serverId reads as 0.
    return countEvents("mods:checked", [&](const Json& p) { return p.value("serverId", int64_t{0}) == id; });
  }
  std::vector<std::string> warnings() {
    // The lines keep the order of the activity log, so warnings()[1] is the second announcement.
    std::vector<std::string> out;
    for (const auto& line : activity())
      if (line.starts_with("Mod updates available")) out.push_back(line);
    return out;
  }
  std::string alerted(int64_t id) { return app.core.db->GetSettingDefault(database::serverKey(id, "mod_alerted"), "<none>"); }
  // Sets the time with setNow(). The watcher tests use clock.advance() instead for the steps that
  // are to wake a sleeper.
  void later(std::chrono::seconds d) { clock.setNow(clock.now() + d); }
  int64_t now() { return unixSeconds(clock.now()); }

  // The order of these members matters, as they are built from top to bottom: the sleeper takes
  // the clock, and env_ below asks steam for its address.
  SteamStandIn steam;
  FakeClock clock{WallTime(std::chrono::seconds(kNow))};
  FakeSleeper sleeper{clock};

 private:
  ScopedEnv env_;
};

// Tries both sides of the two-minute limit. A repeat 119 seconds after the first check gets the
// stored report; at 119 + 2 = 121 seconds Steam is asked again.
TEST_F(Mods, AManualCheckWithinTwoMinutesReturnsTheStoredReport) {
  auto s = zomboid({"101"}, 1000);
  steam.items({"101"}, {"Hydrocraft"}, {900});
  auto first = check(s.ID);
  ASSERT_EQ(first.Mods->size(), 1u);
  EXPECT_EQ((*first.Mods)[0].State, "current");
  EXPECT_EQ((*first.Mods)[0].Note, "from servertest.ini");
  EXPECT_EQ(first.CheckedAt, kNow);
  EXPECT_EQ(checkedEvents(s.ID), 1);

  later(119s);
  auto again = check(s.ID);
  EXPECT_EQ(steam.count(kDetails), 1);
  // Comparing the whole JSON text also covers CheckedAt, which would be 119 seconds later had a
  // new check been made.
  EXPECT_EQ(dumpJson(app::toJson(again)), dumpJson(app::toJson(first)));
  // Handing out the stored report sends no event, so the count stays at the one from the first
  // check.
  EXPECT_EQ(checkedEvents(s.ID), 1);

  later(2s);
  (void)check(s.ID);
  EXPECT_EQ(steam.count(kDetails), 2);

  // The stored report reads back as it was, with the game's support filled in afresh.
  auto stored = app.mods.GetModUpdates(s.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Support.Sources, std::vector<std::string>{"workshop"});
  EXPECT_EQ(app::toJson(*stored)["mods"][0]["name"], "Hydrocraft");
}

// The 429 comes at kNow with a wait of 3600 seconds. Halfway, at +1800, neither a manual check nor
// a watcher pass may ask again, though the two-minute limit is long past; at exactly +3600 the
// pass does.
TEST_F(Mods, ARateLimitedCollectionLookupPutsChecksOffForItsWait) {
  // The collection comes from a game setting: detection reads the launch fragments too.
  auto s = server("garrys-mod");
  // This collection ID is the one the handler further down expects in publishedfileids[0].
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"host_workshop_collection", "900"}}));
  steam.rateLimit(kCollection, 3600);
  auto r = check(s.ID);
  EXPECT_EQ(r.Error, "rate limited, retry after 1h0m0s");
  EXPECT_EQ(r.RetryAt, kNow + 3600);
  EXPECT_EQ(steam.count(kCollection), 1);
  // A check that failed says nothing about updates, so it must not announce any.
  EXPECT_TRUE(warnings().empty());

  // Passes of the watcher, on a sleeper of their own (the started watcher sleeps on the other).
  FakeSleeper pauses{clock};
  later(1800s);
  (void)check(s.ID);
  // This can run on the test's own thread because nothing is due. After a check the pass would
  // pause on the fake sleeper and wait for the clock to be moved.
  app.mods.checkDueMods(pauses, {});
  EXPECT_EQ(steam.count(kCollection), 1);

  later(1800s);
  // Takes the place of the rate limit before the next pass. The answer is a collection without
  // children, which counts as a successful lookup.
  steam.on(kCollection, [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("publishedfileids[0]"), "900");
    res.set_content(R"({"response":{"collectiondetails":[{"children":[]}]}})", "application/json");
  });
  // This pass does check, so it needs a thread of its own: the test has to see it asleep and then
  // move the clock by 5 seconds before it can be joined.
  std::thread due([&] { app.mods.checkDueMods(pauses, {}); });
  ASSERT_TRUE(pauses.waitForSleepers(1));  // the pause after the check
  EXPECT_EQ(pauses.lastDuration(), 5s);
  clock.advance(5s);
  due.join();
  EXPECT_EQ(steam.count(kCollection), 2);
  auto cleared = app.mods.GetModUpdates(s.ID);
  // A successful check clears both the error and the wait left by the rate limit.
  EXPECT_EQ(cleared->Error, "");
  EXPECT_EQ(cleared->RetryAt, 0);
}

TEST_F(Mods, ARateLimitOnTheDetailsLookupRetriesAfterThirtyMinutes) {
  auto s = zomboid({"101"}, 1000);
  steam.rateLimit(kDetails, 3600);
  auto r = check(s.ID);
  EXPECT_EQ(r.Error, "Steam: rate limited, retry after 1h0m0s");
  // Unlike the collection lookup, the details lookup keeps its own wait. Steam's 3600 seconds
  // appear in the message as 1h0m0s, but the next try is set 1800 seconds ahead.
  EXPECT_EQ(r.RetryAt, kNow + 1800);
  // The item is already known from the ini file, so it stays in the list with the state "error".
  EXPECT_EQ((*r.Mods)[0].State, "error");
}

TEST_F(Mods, AnUnsupportedGameIsCheckedOnlyForTheModManagersItems) {
  auto s = server("cs2");
  auto r = check(s.ID);
  EXPECT_FALSE(r.Support.Supported);
  EXPECT_EQ(r.Support.Reason,
            "CS2 Workshop maps are fetched by the server on map change; there's no installed-version record to compare.");
  // A check that found nothing gives an empty list, which the page can tell from the null of a
  // server that was never checked.
  EXPECT_EQ(app::toJson(r)["mods"], Json::array());
  EXPECT_EQ(checkedEvents(s.ID), 0);
  EXPECT_EQ(steam.count(kDetails), 0);
  // With no items to compare, the check leaves the record of announced versions unwritten.
  EXPECT_EQ(alerted(s.ID), "<none>");
  // Never stored: no list at all.
  EXPECT_TRUE(app::toJson(*app.mods.GetModUpdates(server("cs2", "Beta").ID))["mods"].is_null());

  database::Mod row;
  row.ServerID = s.ID;
  row.Name = "Workshop item 555";
  row.Source = "workshop";
  row.WorkshopID = "555";
  row.Enabled = true;
  // The returned row carries the ID by which this install is dated back below. Creating the same
  // row again gives a second install of item 555.
  auto older = app.core.db->CreateMod(row);
  ASSERT_TRUE(older);
  ASSERT_TRUE(app.core.db->CreateMod(row));
  // The store dates rows itself: the first install is moved back beside the program.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(app.core.cfg.DBPath.c_str(), &raw), SQLITE_OK);
  // The app has the same database open, so this second connection waits up to 5 seconds for a lock
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  // Steam's update time below is 30 seconds before now, which lies between the two installs.
  // Measured against this row's 1000 the item would be outdated; measured against the row just
  // made it is current.
  const std::string sql = "UPDATE mods SET installed_at = 1000 WHERE id = " + std::to_string(older->ID);
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  // The newest of an id's rows counts: an item installed again is not outdated.
  steam.items({"555"}, {"Map pack"}, {unixSeconds(WallClock::now()) - 30});
  // Goes past the two-minute limit, or the stored empty report would come back.
  later(121s);
  auto withRow = check(s.ID);
  ASSERT_EQ(withRow.Mods->size(), 1u);
  EXPECT_EQ((*withRow.Mods)[0].Note, "from Mavol mod manager");
  EXPECT_EQ((*withRow.Mods)[0].State, "current");
  EXPECT_EQ(checkedEvents(s.ID), 1);
}

// Walks through four checks of the same six items: first announced, then unchanged, then one with
// a newer version, then none outdated.
TEST_F(Mods, UpdatesAreAnnouncedOncePerVersion) {
  const std::vector<std::string> ids = {"101", "102", "103", "104", "105", "106"};
  const std::vector<std::string> titles = {"f-mod", "E-mod", "d-mod", "C-mod", "b-mod", "A-mod"};
  auto s = zomboid(ids, 1000);
  steam.items(ids, titles, {5000, 5000, 5000, 5000, 5000, 5000});
  auto r = check(s.ID);
  EXPECT_EQ(r.Updates, 6);
  // Names sort without regard to case. By byte value the capitals would come first: A-mod, C-mod,
  // E-mod and then b-mod.
  EXPECT_EQ((*r.Mods)[0].Name, "A-mod");
  const std::string tail = ". Mavol hasn't changed anything — update when it suits you.";
  // The message names five mods and counts the rest, so six updates end in "and 1 more".
  EXPECT_EQ(warnings(), std::vector<std::string>{"Mod updates available on Alpha: A-mod, b-mod, C-mod, d-mod, E-mod and 1 more" +
                                                 tail});
  // The payload is compared as a whole, so an extra or missing field in the event would fail too.
  EXPECT_EQ(countEvents("mods:checked", [&](const Json& p) { return p == Json{{"serverId", s.ID}, {"updates", 6}}; }), 1);

  later(121s);
  (void)check(s.ID);
  // The six updates are still outstanding, but their versions were announced before, so no line is
  // added.
  EXPECT_EQ(warnings().size(), 1u);

  later(121s);
  // Item 103, d-mod, moves from 5000 to 6000. The other five are still outdated at 5000, yet the
  // new line names d-mod alone.
  steam.items(ids, titles, {5000, 5000, 6000, 5000, 5000, 5000});
  (void)check(s.ID);
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1], "Mod updates available on Alpha: d-mod" + tail);

  later(121s);
  // Steam now reports 900, older than the installed 1000, so nothing is outdated any more.
  steam.items(ids, titles, {900, 900, 900, 900, 900, 900});
  EXPECT_EQ(check(s.ID).Updates, 0);
  EXPECT_EQ(alerted(s.ID), "");
}

TEST_F(Mods, AManualCheckEndsAtTheDeadline) {
  auto s = zomboid({"101"}, 1000);
  // The request can reach the stand-in after the check gave up, so the handler keeps the gate.
  auto gate = std::make_shared<Gate>();
  // The lambda holds the gate by shared pointer, so it stays valid for a handler that runs late,
  // after the test body has let go of its own pointer.
  steam.on(kDetails, [gate](const httplib::Request&, httplib::Response& res) {
    gate->hold(5s);
    res.set_content("{}", "application/json");
  });
  // The limit runs in real time while the fake clock stands still, which is why RetryAt below
  // counts from kNow itself.
  app.mods.checks.deadline = 300ms;
  auto r = check(s.ID);
  // Lets a waiting handler finish now instead of holding for its full 5 seconds.
  gate->release();
  EXPECT_EQ(r.Error, "Steam: context deadline exceeded");
  EXPECT_EQ(r.RetryAt, kNow + 1800);
}

TEST_F(Mods, TheWatcherChecksDueServersOnItsSchedule) {
  auto s = server("cs2");
  // The watcher has to be asleep before the clock is moved, or it would start its wait from the
  // new time and miss the step.
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  EXPECT_EQ(sleeper.lastDuration(), 180s);
  // Moves the clock and waits for the watcher to go round once. The count is taken before the
  // move, so an older sleep can't pass for the new one; the second wait makes sure it is asleep
  // before lastDuration() is read.
  auto pass = [&](std::chrono::nanoseconds d) {
    size_t calls = sleeper.calls();
    clock.advance(d);
    ASSERT_TRUE(sleeper.waitForCalls(calls + 1));
    ASSERT_TRUE(sleeper.waitForSleepers(1));
  };
  pass(180s);  // the first pass checks the server, then pauses
  EXPECT_EQ(sleeper.lastDuration(), 5s);
  EXPECT_EQ(app.mods.GetModUpdates(s.ID)->CheckedAt, kNow + 180);
  pass(5s);
  // Beats are 1800 seconds apart, counted from the first pass. The 5-second pause is taken off the
  // wait, so it doesn't shift the schedule.
  EXPECT_EQ(sleeper.lastDuration(), 1795s);  // the ticker's next beat
  pass(1795s);  // not due yet: no check, no pause
  EXPECT_EQ(sleeper.lastDuration(), 1800s);
  // The time is now kNow + 1980, half an hour after the check, and the report still has its old
  // date.
  EXPECT_EQ(app.mods.GetModUpdates(s.ID)->CheckedAt, kNow + 180);
  // With the pass that follows, the last check is 1800 s + 6 h + 1800 s = 7 hours old, so the
  // server is due again.
  later(6h);
  pass(1800s);
  EXPECT_EQ(sleeper.lastDuration(), 5s);
  EXPECT_EQ(app.mods.GetModUpdates(s.ID)->CheckedAt, now());
}

// A second copy of the program leaves the watch to the duty holder, tells its own window of that
// copy's checks, and takes the watch over within a minute once that copy ends.
TEST_F(Mods, TheWatcherOfASecondCopyFollowsTheFirstsChecksAndTakesOverWithinAMinute) {
  auto s = server("cs2");
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  // Each copy gets its own clock and sleeper, so the test can move one watcher while the other
  // stays asleep.
  FakeClock otherClock{WallTime(std::chrono::seconds(kNow))};
  FakeSleeper otherSleeper{otherClock};
  FakeShell otherShell;
  auto other = std::make_unique<app::App>();
  // Set before startup(), which starts this copy's watcher: it is asleep on otherSleeper soon
  // after.
  other->core.clock = &otherClock;
  other->mods.checks.sleeper = &otherSleeper;
  other->startup(otherShell);
  ASSERT_TRUE(otherShell.fatals.empty());
  ASSERT_TRUE(otherSleeper.waitForSleepers(1));
  const auto pass = [](FakeClock& c, FakeSleeper& sl, std::chrono::nanoseconds d) {
    const size_t calls = sl.calls();
    c.advance(d);
    ASSERT_TRUE(sl.waitForCalls(calls + 1));
    ASSERT_TRUE(sl.waitForSleepers(1));
  };
  const auto otherChecked = [&] {
    // Events are recorded from the other copy's own threads, so the list is read under the shell's
    // lock.
    std::lock_guard lock(otherShell.mu);
    return std::ranges::count_if(otherShell.events, [&](const auto& e) {
      return e.first == "mods:checked" && e.second.value("serverId", int64_t{0}) == s.ID;
    });
  };

  pass(otherClock, otherSleeper, 180s);  // not the duty holder: asks again in a minute
  // A 5-second pause here would mean this copy had checked the server itself.
  EXPECT_EQ(otherSleeper.lastDuration(), 60s);
  pass(clock, sleeper, 180s);  // the duty holder checks
  EXPECT_EQ(app.mods.GetModUpdates(s.ID)->CheckedAt, kNow + 180);
  // The check is in the store, but the second copy looks for news on its own minute, which hasn't
  // come yet.
  EXPECT_EQ(otherChecked(), 0);
  pass(otherClock, otherSleeper, 60s);
  EXPECT_EQ(otherSleeper.lastDuration(), 60s);
  EXPECT_EQ(otherChecked(), 1);
  pass(otherClock, otherSleeper, 60s);
  // Another minute passes without a new check, so the one already reported isn't reported again.
  EXPECT_EQ(otherChecked(), 1);

  // The first copy ends; at the other's next minute it watches, and checks what is due.
  app.shutdown();
  // The last check was at kNow + 180. This clock stood at kNow + 300, so after 6 hours and one
  // more minute the report is 21780 seconds old, a little over 6 hours, and due.
  otherClock.setNow(otherClock.now() + 6h);
  pass(otherClock, otherSleeper, 60s);
  EXPECT_EQ(otherSleeper.lastDuration(), 5s);  // the pause after a check
  EXPECT_EQ(other->mods.cachedModReport(s.ID).first.CheckedAt, unixSeconds(otherClock.now()));
  other->shutdown();
}

// Adds a scripted steamcmd. In its arguments $4 is the app ID and $5 the item ID, as in "+login
// anonymous +workshop_download_item 4020 123 +quit". A run clears the item's folder and leaves
// sub/run-N.txt, where N is the number in fake-runs, so a test can tell which download a folder
// came from.
class WorkshopInstalls : public Mods {
 protected:
  void SetUp() override {
    Mods::SetUp();
    installFakeSteamCMD(app.core.cfg.SteamCMDDir);
    // Each download leaves a file naming its run.
    scriptRun(app.core.cfg.SteamCMDDir, 0,
              "d=\"$here/steamapps/workshop/content/$4/$5\"; rm -rf \"$d\"; mkdir -p \"$d/sub\"; "
              "cat \"$here/fake-runs\" > \"$d/sub/run-$(cat \"$here/fake-runs\").txt\"\n");
  }
  std::string item(const database::Server& s, const std::string& id) { return s.Directory + "/mavol_mods/" + id; }
};

TEST_F(WorkshopInstalls, InstallReinstallAndRemove) {
  auto s = server("garrys-mod");
  struct Row {
    std::string id, error;
  };
  for (const auto& r : std::vector<Row>{{"", "enter a Steam Workshop item ID"},
                                        {" \t", "enter a Steam Workshop item ID"},
                                        {"12a3", "a Steam Workshop item ID is numbers only"},
                                        {"-123", "a Steam Workshop item ID is numbers only"}}) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(errorOf(app.mods.InstallWorkshopMod(s.ID, r.id)), r.error);
  }
  auto other = fakeServer(fakeGame("--ready"));
  EXPECT_EQ(errorOf(app.mods.InstallWorkshopMod(other.ID, "123")),
            "Fake game fake-game has no Steam app ID, so it can't use Workshop content");
  // The refusals above all come before any download, so steamcmd has not been run once.
  EXPECT_TRUE(loggedRuns(app.core.cfg.SteamCMDDir).empty());

  // Spaces around the ID are trimmed: the command line, the row and the folder all use plain 123.
  auto first = app.mods.InstallWorkshopMod(s.ID, " 123 ");
  ASSERT_TRUE(first) << errorOf(first);
  EXPECT_EQ(loggedRuns(app.core.cfg.SteamCMDDir).back(),
            (std::vector<std::string>{"+login", "anonymous", "+workshop_download_item", "4020", "123", "+quit"}));
  EXPECT_EQ(first->Name, "Workshop item 123");
  EXPECT_EQ(first->WorkshopID, "123");
  EXPECT_EQ(first->Source, "workshop");
  EXPECT_EQ(first->Path, item(s, "123"));
  EXPECT_TRUE(fs::exists(item(s, "123") + "/sub/run-1.txt"));

  auto second = app.mods.InstallWorkshopMod(s.ID, "123");
  ASSERT_TRUE(second);
  // A repeated install replaces the folder instead of merging into it, so the first run's file is
  // gone.
  EXPECT_FALSE(fs::exists(item(s, "123") + "/sub/run-1.txt"));
  EXPECT_TRUE(fs::exists(item(s, "123") + "/sub/run-2.txt"));
  // The reinstall adds a row of its own, and both rows share one folder.
  EXPECT_EQ(app.mods.GetMods(s.ID)->size(), 2u);
  EXPECT_EQ(activity().back(), "Workshop mod installed: 123");

  // Removing the newer row deletes the shared folder, although the older row still points to it.
  // The next removal therefore meets a missing folder.
  ASSERT_TRUE(app.mods.RemoveMod(second->ID));
  EXPECT_FALSE(fs::exists(item(s, "123")));
  EXPECT_EQ(activity().back(), "Mod removed: Workshop item 123");
  // Its folder is gone already: the row still goes.
  ASSERT_TRUE(app.mods.RemoveMod(first->ID));
  EXPECT_FALSE(app.mods.GetMods(s.ID)->size());
  EXPECT_EQ(errorOf(app.mods.RemoveMod(first->ID)), "not found");
}

// A restore of the server under way, or an import of it, refuses an install and a removal, and
// leaves the folder and the mod's row alone.
TEST_F(WorkshopInstalls, WorkUnderWayRefusesInstallAndRemove) {
  auto s = server("garrys-mod");
  auto installed = app.mods.InstallWorkshopMod(s.ID, "123");
  ASSERT_TRUE(installed) << errorOf(installed);
  {
    // The claim lasts as long as this object. The block ends it, so the refusals further down come
    // from the import and not from the restore.
    auto restoring = app.core.claims.take(s, app::ServerClaims::Kind::Restore);
    EXPECT_EQ(errorOf(app.mods.InstallWorkshopMod(s.ID, "456")), "a restore of this server is under way");
    EXPECT_EQ(errorOf(app.mods.RemoveMod(installed->ID)), "a restore of this server is under way");
  }
  // The import is known by this record on disk, with no claim held.
  ASSERT_TRUE(app::writeMadeRecord(app.core.cfg, copyImportOf(s)));
  const std::string imported = "this server is being imported: wait until its import has finished";
  EXPECT_EQ(errorOf(app.mods.InstallWorkshopMod(s.ID, "456")), imported);
  EXPECT_EQ(errorOf(app.mods.RemoveMod(installed->ID)), imported);
  EXPECT_FALSE(fs::exists(item(s, "456")));
  // The refused removal left the first download's file in place, and the refused installs made
  // neither a folder nor a row.
  EXPECT_TRUE(fs::exists(item(s, "123") + "/sub/run-1.txt"));
  EXPECT_EQ(app.mods.GetMods(s.ID)->size(), 1u);
}

TEST_F(WorkshopInstalls, NothingOutsideTheServersModsFolderIsWrittenOrRemoved) {
  auto s = server("garrys-mod");
  TempDir outside;
  // A row pointing at the server folder itself leaves it standing.
  database::Mod row;
  row.ServerID = s.ID;
  row.Name = "odd";
  row.Source = "workshop";
  row.Path = s.Directory;
  auto odd = app.core.db->CreateMod(row);
  ASSERT_TRUE(odd);
  // The removal itself succeeds and takes the row away, but a path that isn't inside the mods
  // folder is not deleted.
  ASSERT_TRUE(app.mods.RemoveMod(odd->ID));
  EXPECT_TRUE(fs::exists(s.Directory));
  // mavol_mods linked out of the server folder is refused.
  fs::create_directory_symlink(outside.path(), s.Directory + "/mavol_mods");
  // Following the link would put the download in the outside folder, so the install has to fail
  // before it copies anything.
  EXPECT_FALSE(app.mods.InstallWorkshopMod(s.ID, "123"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(WorkshopInstalls, DeletingTheServerRemovesItsReportsAndKeepsItsRows) {
  auto s = server("garrys-mod");
  ASSERT_TRUE(app.mods.InstallWorkshopMod(s.ID, "123"));
  steam.items({"123"}, {"Thing"}, {5000});
  // Steam's 5000 lies far before the date the store gave the new row, so the item counts as
  // current.
  EXPECT_EQ(check(s.ID).Updates, 0);  // installed just now
  // The check found no updates to announce, so the record is written by hand to give the deletion
  // something to remove.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "mod_alerted"), "ws:123@x"));
  ASSERT_TRUE(app.servers.DeleteServer(s.ID, false));
  // The report was stored by the check above. Both per-server settings go with the server, while
  // its mod row stays.
  EXPECT_FALSE(app.core.db->GetSetting(database::serverKey(s.ID, "mod_report")));
  EXPECT_FALSE(app.core.db->GetSetting(database::serverKey(s.ID, "mod_alerted")));
  EXPECT_EQ(app.core.db->ListMods(s.ID)->size(), 1u);
}

}  // namespace
}  // namespace mavol::testing
