// Firewall rules of the servers: against a stand-in of a managed platform (rules in a table, the
// elevated runner recording what it was given), and with the real Linux hooks.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "app/server_fixture.hpp"
#include "firewall/firewall.hpp"

namespace mavol::testing {
namespace {

using firewall::Port;
using Commands = std::vector<std::vector<std::string>>;

// A platform whose firewall is managed: `Show` reads the rule table, `RunElevated` records its
// argument lists and plays them on the table, or declines when told to.
class ManagedPlatform {
 public:
  // The hooks are one shared object for the whole process, so the current ones are saved here and
  // put back by the destructor. The new ones capture `this`: no hook call may still be running
  // when the platform goes out of scope.
  ManagedPlatform() : saved_(firewall::hooks()) {
    firewall::hooks() = firewall::Hooks{
        [] { return true; },
        [this](const std::string& name) -> Result<std::vector<Port>> {
          // Looked up with `find`, as `[]` would add an empty entry for an unknown name and break
          // the checks that the table is empty.
          std::lock_guard lock(mu);
          auto it = rules.find(name);
          return it == rules.end() ? std::vector<Port>{} : it->second;
        },
        [this](const Commands& commands) -> Status {
          // A `unique_lock`, because the wait below has to release `mu` while it sleeps. The run
          // is recorded before that wait, so a test can see that it has begun while it is still
          // held, and declined runs count too.
          std::unique_lock lock(mu);
          runs.push_back(commands);
          cv.notify_all();
          // The same condition variable serves both directions: the test waits for a run to
          // appear, the run waits for `hold` to clear.
          cv.wait(lock, [&] { return !hold; });
          // Declining comes before anything is played, so the table stays as it was.
          if (decline) return fail("elevating: administrator permission was declined");
          for (const auto& c : commands) play(c);
          return ok();
        }};
  }
  ~ManagedPlatform() { firewall::hooks() = saved_; }

  // Guards the members below whenever an apply may be running on another thread. Tests read them
  // directly only where they expect no run to be in progress.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Port>> rules;
  std::vector<Commands> runs;
  bool decline = false;
  // Clear it under `mu` and then notify `cv`, or a held run may never wake.
  bool hold = false;

  size_t runCount() {
    std::lock_guard lock(mu);
    return runs.size();
  }

 private:
  // The "=" is part of the match, so "name" doesn't pick up a longer key that starts with it. The
  // first match wins, and a missing key gives "".
  static std::string value(const std::vector<std::string>& c, const std::string& key) {
    for (const auto& a : c)
      if (a.starts_with(key + "=")) return a.substr(key.size() + 1);
    return "";
  }
  // The third word is the verb, so a command needs at least three. Whatever is not "delete" is
  // played as an add, and adds append: TCP and UDP commands under one name build up a single
  // entry.
  void play(const std::vector<std::string>& c) {
    const std::string name = value(c, "name");
    if (c[2] == "delete") {
      rules.erase(name);
      return;
    }
    std::string list = value(c, "localport");
    // For "7777,8888": the first comma is at 4, giving 7777, and `at` moves to 5. No further comma
    // is found, so the end (9) stands in, giving 8888, and `at` becomes 10, which ends the loop.
    for (size_t at = 0; at < list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      rules[name].push_back({value(c, "protocol"), std::stoi(list.substr(at, comma - at))});
      at = comma + 1;
    }
  }
  firewall::Hooks saved_;
};

// Helpers for rows, settings, events and log lines. Events and lines add up over a whole test, so
// expected counts include what earlier steps caused.
class Firewall : public AppServers {
 protected:
  // Writes the row straight to the database, so no offer or hint is caused by creating it and the
  // tests count from zero. `EXPECT` is used because `ASSERT` can't return from a function with a
  // result.
  database::Server server(const std::string& slug, const std::string& name, int64_t port = 0) {
    database::Server s;
    s.Name = name;
    s.GameID = catalogueGame(slug).ID;
    s.Port = port;
    auto made = app.core.db->CreateServer(s);
    EXPECT_TRUE(made) << errorOf(made);
    return made ? *made : s;
  }
  std::string setting(int64_t id, const std::string& name) {
    return app.core.db->GetSettingDefault(database::serverKey(id, name), "<none>");
  }
  // A failed `ASSERT` leaves only this helper; the calling test goes on.
  void setSetting(int64_t id, const std::string& name, const std::string& value) {
    ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, name), value));
  }
  app::FirewallStatus status(int64_t id) {
    auto st = app.firewall.GetFirewallStatus(id);
    EXPECT_TRUE(st) << errorOf(st);
    return st ? *st : app::FirewallStatus{};
  }
  int offers(int64_t id) {
    return countEvents("firewall:offer", [&](const Json& p) { return p["serverId"] == id; });
  }
  // Turns round the order `RecentLogs` gives, up to 1000 lines. A failed read gives an empty list.
  std::vector<std::pair<std::string, int64_t>> lines() {
    std::vector<std::pair<std::string, int64_t>> out;
    if (auto logs = app.core.db->RecentLogs(1000))
      for (auto it = logs->rbegin(); it != logs->rend(); ++it) out.emplace_back(it->Message, it->ServerID);
    return out;
  }
  // Text and server must both match exactly; server 0 stands for lines that belong to no server.
  bool logged(const std::string& text, int64_t serverId) {
    for (const auto& [m, id] : lines())
      if (m == text && id == serverId) return true;
    return false;
  }
  // Matches the start only, since the rest of the line lists the server's own ports.
  int hintLines(int64_t id) {
    int n = 0;
    for (const auto& [m, sid] : lines())
      n += sid == id && m.starts_with("Firewall: Mavol doesn't change the Linux firewall.");
    return n;
  }
};

// Three servers share the name "Survival", so the ID is needed to tell their rules apart. "Bad" is
// the only one of its name and gets the plain form.
TEST_F(Firewall, RuleNamesAndPortsOnAManagedPlatform) {
  ManagedPlatform platform;
  auto a = server("cs2", "Survival", 27015);
  auto b = server("cs2", "Survival", 27016);
  auto c = server("cs2", "Survival", 27017);
  setSetting(c.ID, "fw_rule", "Mavol - Survival");
  auto bad = server("cs2", "Bad", 27018);
  struct Case {
    int64_t id;
    std::string ruleName;
  } cases[] = {
      {a.ID, "Mavol - Survival (#" + std::to_string(a.ID) + ")"},
      {b.ID, "Mavol - Survival (#" + std::to_string(b.ID) + ")"},
      {c.ID, "Mavol - Survival"},  // applied before: its stored name stays
  };
  for (const auto& k : cases) EXPECT_EQ(status(k.id).RuleName, k.ruleName);
  // Three ways to be refused: a different prefix, a double quote with further arguments behind it,
  // and a length of 103 characters (8 for the prefix and 95 more). Each falls back to the name
  // worked out from the server.
  for (const std::string& unsafe : std::vector<std::string>{"Other - Bad", "Mavol - Bad\" dir=out", "Mavol - " + std::string(95, 'b')}) {
    setSetting(bad.ID, "fw_rule", unsafe);
    EXPECT_EQ(status(bad.ID).RuleName, "Mavol - Bad") << unsafe;
  }
  // A stored safe name survives a rename.
  c.Name = "Renamed";
  ASSERT_TRUE(app.core.db->UpdateServer(c));
  EXPECT_EQ(status(c.ID).RuleName, "Mavol - Survival");

  auto st = status(a.ID);
  EXPECT_EQ(st.State, "missing");
  EXPECT_EQ(st.PortsText, "UDP 27015, TCP 27015");
  EXPECT_EQ(st.Message, "No Mavol firewall rule yet. Windows may block players on other PCs from connecting.");
  // The list has TCP first, while the text form above puts UDP first.
  EXPECT_EQ(app::toJson(st)["ports"], parseJson(R"([{"proto":"TCP","port":27015},{"proto":"UDP","port":27015}])").value());

  // The rule for an older port only: partial, naming what is missing.
  platform.rules[st.RuleName] = {{"UDP", 27000}, {"TCP", 27015}};
  st = status(a.ID);
  EXPECT_EQ(st.State, "partial");
  EXPECT_EQ(st.Message, "The firewall rule doesn't cover UDP 27015 (the port probably changed). Click Fix to update it.");

  auto fixed = app.firewall.AddFirewallRules(a.ID);
  ASSERT_TRUE(fixed) << errorOf(fixed);
  EXPECT_EQ(fixed->State, "open");
  EXPECT_EQ(fixed->Message, "Windows Firewall allows UDP 27015, TCP 27015.");
  ASSERT_EQ(platform.runs.size(), 1u);
  // Deleting and adding go in one elevated run, the delete first: it clears the old UDP 27000, and
  // in the other order it would remove the ports just added.
  Commands want = {firewall::DeleteCommand(st.RuleName)};
  for (auto& cmd : firewall::AddCommands(st.RuleName, st.Ports)) want.push_back(cmd);
  EXPECT_EQ(platform.runs[0], want);
  EXPECT_EQ(setting(a.ID, "fw_rule"), st.RuleName);
  EXPECT_EQ(setting(a.ID, "fw_declined"), "");
  EXPECT_TRUE(logged("Windows Firewall rule \"" + st.RuleName + "\" allows UDP 27015, TCP 27015", a.ID));
  EXPECT_EQ(countEvents("firewall:status", [&](const Json& p) { return p["serverId"] == a.ID && p["status"]["state"] == "open"; }), 1);

  // Port 0 with a game default of 0: no ports, nothing offered or applied.
  database::Game g = fakeGame("", "my-own-game");
  g.DefaultPort = 0;
  ASSERT_TRUE(app.core.db->UpdateGame(g));
  database::Server none;
  none.Name = "None";
  none.GameID = g.ID;
  none = *app.core.db->CreateServer(none);
  EXPECT_EQ(status(none.ID).PortsText, "no ports");
  app.firewall.offerFirewall(none.ID);
  EXPECT_EQ(offers(none.ID), 0);
  ASSERT_TRUE(app.firewall.AddFirewallRules(none.ID));
  // Still the one run from the fix above: with no ports the call succeeds without reaching the
  // runner.
  EXPECT_EQ(platform.runs.size(), 1u);
}

TEST_F(Firewall, ModesAskAutoAndOff) {
  ManagedPlatform platform;
  auto s = server("valheim", "Vikings", 2456);
  EXPECT_TRUE(app.firewall.GetFirewallSupported());
  app.firewall.offerFirewall(s.ID);
  ASSERT_EQ(offers(s.ID), 1);
  {
    std::lock_guard lock(shell.mu);
    for (const auto& [name, p] : shell.events)
      if (name == "firewall:offer") {
        // Three consecutive ports are shown as a range.
        EXPECT_EQ(p["status"]["portsText"], "UDP 2456-2458");
      }
  }
  EXPECT_EQ(platform.runCount(), 0u);

  ASSERT_TRUE(app.firewall.SetFirewallMode("off"));
  app.firewall.offerFirewall(s.ID);
  EXPECT_EQ(offers(s.ID), 1);
  // Turning the offers off still leaves the hint in the log, with one command for each port.
  EXPECT_TRUE(logged("Firewall: Mavol doesn't change the Linux firewall. If one is on, open: "
                     "ufw allow 2456/udp; ufw allow 2457/udp; ufw allow 2458/udp", s.ID));

  ASSERT_TRUE(app.firewall.SetFirewallMode("auto"));
  app.firewall.offerFirewall(s.ID);
  // Polled, because the automatic apply may finish after `offerFirewall` has returned.
  ASSERT_TRUE(eventually([&] { return setting(s.ID, "fw_rule") == "Mavol - Vikings"; }));
  EXPECT_EQ(platform.runCount(), 1u);
  // Open now: a later offer does nothing.
  app.firewall.offerFirewall(s.ID);
  // This one offer dates from the "ask" step; "auto" applied the rule without making another.
  EXPECT_EQ(offers(s.ID), 1);
  EXPECT_EQ(platform.runCount(), 1u);

  // A stored mode in another case reads as "ask"; setting one is refused with the text quoted.
  ASSERT_TRUE(app.core.db->SetSetting("firewall_mode", "Auto"));
  EXPECT_EQ(app.firewall.GetFirewallMode(), "ask");
  EXPECT_EQ(errorOf(app.firewall.SetFirewallMode("Auto")), "unknown firewall mode \"Auto\"");
  EXPECT_EQ(errorOf(app.firewall.SetFirewallMode("a\"b\n")), "unknown firewall mode \"a\\\"b\\n\"");
  app.core.setUser(std::nullopt);
  // The platform's hook still says true; without a signed-in user the answer is false all the
  // same.
  EXPECT_FALSE(app.firewall.GetFirewallSupported());
}

TEST_F(Firewall, DeclineRemovalAndDelete) {
  ManagedPlatform platform;
  auto s = server("satisfactory", "Factory", 7777);
  platform.decline = true;
  auto added = app.firewall.AddFirewallRules(s.ID);
  EXPECT_EQ(errorOf(added), "Windows admin permission was declined, so no rule was added. The server "
                            "still runs; players on other PCs may be blocked");
  EXPECT_EQ(setting(s.ID, "fw_declined"), "1");
  // Ports that don't follow each other are joined with a comma: 7777 and 8888, where 2456 to 2458
  // would become a range.
  EXPECT_TRUE(logged("Firewall rule not added (admin permission declined) for ports UDP 7777, TCP 7777,8888", s.ID));
  auto st = status(s.ID);
  EXPECT_EQ(st.State, "declined");
  EXPECT_EQ(st.Message, "You chose not to add a firewall rule. Players on other PCs may not be able to "
                        "connect until UDP 7777, TCP 7777,8888 is allowed.");
  app.firewall.offerFirewall(s.ID);
  // A stored refusal keeps the user from being asked again.
  EXPECT_EQ(offers(s.ID), 0);

  // Removing while declined changes nothing; once allowed, removing deletes the rule.
  ASSERT_TRUE(app.firewall.RemoveFirewallRules(s.ID));
  platform.decline = false;
  ASSERT_TRUE(app.firewall.AddFirewallRules(s.ID));
  EXPECT_EQ(setting(s.ID, "fw_declined"), "");
  auto removed = app.firewall.RemoveFirewallRules(s.ID);
  ASSERT_TRUE(removed) << errorOf(removed);
  // Removing a rule counts as a refusal too, so the state is "declined" and not "missing".
  EXPECT_EQ(removed->State, "declined");
  EXPECT_TRUE(logged("Removed Windows Firewall rule \"Mavol - Factory\"", s.ID));
  EXPECT_TRUE(platform.rules.empty());

  // Other platform failures come back as they are.
  auto other = server("cs2", "Other", 27015);
  signIn("user");
  EXPECT_EQ(errorOf(app.firewall.AddFirewallRules(other.ID)), "administrator access required");
  EXPECT_EQ(errorOf(app.firewall.SetFirewallMode("off")), "administrator access required");
  // An ordinary user may decline, though adding rules and changing the mode take an administrator.
  EXPECT_TRUE(app.firewall.DeclineFirewall(other.ID));
  EXPECT_EQ(status(other.ID).State, "declined");
  signIn("admin");

  // Deleting a server removes its stored rule in the background, with lines of no server; a
  // stored unsafe name is never deleted.
  ASSERT_TRUE(app.firewall.AddFirewallRules(s.ID));
  ASSERT_TRUE(app.servers.DeleteServer(s.ID, false));
  ASSERT_TRUE(eventually([&] { return logged("Removed Windows Firewall rule \"Mavol - Factory\"", 0); }));
  EXPECT_FALSE(platform.rules.contains("Mavol - Factory"));

  auto keep = server("cs2", "Keep", 27020);
  platform.rules["Other rule"] = {{"TCP", 1}};
  setSetting(keep.ID, "fw_rule", "Other rule");
  const size_t before = platform.runCount();
  ASSERT_TRUE(app.servers.DeleteServer(keep.ID, false));
  // The same name handed over directly, so that both routes are tried.
  app.firewall.removeFirewall(keep.ID, "Other rule");
  EXPECT_EQ(platform.runCount(), before);
  EXPECT_TRUE(platform.rules.contains("Other rule"));
}

TEST_F(Firewall, ConcurrentAppliesReachThePlatformOnce) {
  ManagedPlatform platform;
  auto s = server("rust", "Rusty", 28015);
  // Keeps the first apply inside the runner, so that the second call is sure to overlap it.
  platform.hold = true;
  auto first = std::async(std::launch::async, [&] { return app.firewall.AddFirewallRules(s.ID); });
  {
    std::unique_lock lock(platform.mu);
    // The predicate also covers a run recorded before this wait began.
    platform.cv.wait(lock, [&] { return !platform.runs.empty(); });
  }
  // Returns at once with the present state, "missing", as nothing has been played on the table
  // yet. If it reached the runner it would block here, because `hold` is still set.
  auto second = app.firewall.AddFirewallRules(s.ID);
  ASSERT_TRUE(second) << errorOf(second);
  EXPECT_EQ(second->State, "missing");
  {
    std::lock_guard lock(platform.mu);
    platform.hold = false;
  }
  platform.cv.notify_all();
  // Only after the release: waiting for the result any earlier would never end.
  auto done = first.get();
  ASSERT_TRUE(done) << errorOf(done);
  EXPECT_EQ(done->State, "open");
  EXPECT_EQ(platform.runCount(), 1u);
}

// No `ManagedPlatform` here, so the real hooks answer.
TEST_F(Firewall, LinuxWritesTheHintAndChangesNothing) {
  auto st = status(server("cs2", "Plain", 27015).ID);
  EXPECT_FALSE(st.Supported);
  EXPECT_FALSE(app.firewall.GetFirewallSupported());  // so the Settings page offers no modes
  EXPECT_EQ(st.State, "unsupported");
  EXPECT_EQ(st.Message, "Windows Firewall rules are managed on Windows only.");

  // Up until its stop command: the stop below finds it running however busy the machine is.
  auto game = fakeGame("--game fake --ready --echo", "fake-game");
  for (const std::string mode : {"ask", "auto", "off"}) {
    ASSERT_TRUE(app.firewall.SetFirewallMode(mode));
    auto s = fakeServer(game, "Fake " + mode);  // created through the app
    // The first hint comes from creating the server through the app, the second from starting it
    // below, and the mode makes no difference.
    EXPECT_EQ(hintLines(s.ID), 1) << mode;
    EXPECT_TRUE(logged("Firewall: Mavol doesn't change the Linux firewall. If one is on, open: "
                       "ufw allow 4242/tcp; ufw allow 4242/udp", s.ID));
    ASSERT_TRUE(app.servers.StartServer(s.ID)) << mode;
    EXPECT_TRUE(eventually([&] { return hintLines(s.ID) == 2; })) << mode;
    ASSERT_TRUE(app.servers.StopServer(s.ID));
    ASSERT_TRUE(waitStopped(s.ID));
    EXPECT_EQ(offers(s.ID), 0);

    auto added = app.firewall.AddFirewallRules(s.ID);
    ASSERT_TRUE(added) << errorOf(added);
    EXPECT_EQ(added->State, "unsupported");
    // Adding succeeds and reports "unsupported", while removing is an error.
    EXPECT_EQ(errorOf(app.firewall.RemoveFirewallRules(s.ID)), "Windows Firewall rules are only managed on Windows");
    EXPECT_EQ(setting(s.ID, "fw_rule"), "<none>");
  }

  // Saving a Bedrock server's settings offers too.
  app::NewServerInput in;
  in.Name = "Rock";
  in.GameID = catalogueGame("minecraft-bedrock").ID;
  auto rock = app.servers.CreateServer(in);
  ASSERT_TRUE(rock);
  ASSERT_TRUE(app.gameSettings.SetGameSettings(rock->ID, {{"transport", "raknet"}}));
  // One hint from creating the server and one from saving its settings.
  EXPECT_EQ(hintLines(rock->ID), 2);
  EXPECT_TRUE(logged("Firewall: Mavol doesn't change the Linux firewall. If one is on, open: "
                     "ufw allow 19132/udp; ufw allow 19133/udp", rock->ID));

  signIn("user");
  // "off" is left from the last round of the loop above. Any signed-in user may read it; signed
  // out, the mode reads as "ask" with no error, while the status call is refused.
  EXPECT_EQ(app.firewall.GetFirewallMode(), "off");
  app.core.setUser(std::nullopt);
  EXPECT_EQ(app.firewall.GetFirewallMode(), "ask");
  EXPECT_EQ(errorOf(app.firewall.GetFirewallStatus(rock->ID)), "sign in to continue");
}

}  // namespace
}  // namespace mavol::testing
