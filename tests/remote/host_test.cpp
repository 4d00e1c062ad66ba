// The relay host against the Node relay on loopback: the connection's life, the catalogue,
// pairing, link, enrolment and the security properties of device requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_backend.hpp"
#include "relay_peer.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mavol::remote {
namespace {

using namespace std::chrono_literals;
using mavol::testing::eventually;
using mavol::testing::FakeClock;
using mavol::testing::FakeSleeper;
using testing::FakeBackend;
using testing::RelayPeer;

// Records every wait asked for, so a test can find the loop's among the keeper's.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(FakeSleeper& s) : s_(s) {}
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(d);
    }
    return s_.sleepFor(d, stop);
  }
  std::vector<std::chrono::nanoseconds> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  FakeSleeper& s_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> asked_;
};

class HostTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost(const std::string& url, const std::string& ca = "",
                                 HostLimits limits = {}) {
    HostOptions o;
    o.RelayURL = url;
    o.AppURL = "https://app.test";
    o.InstallID = "INSTALLinstall_0123456";
    o.Secret = "S3cret-relay-secret-of-this-pc-43-characte";
    o.Key = *NewHostKey();
    o.B = b;
    o.clock = &clock;
    o.sleeper = &recorder;
    o.caFile = ca;
    o.timings.codeWait = 3s;
    o.timings.enrollWait = 3s;
    o.limits = limits;
    // Kept to be joined: a thread still ending when the process exits races the TLS library's
    // own clean-up at exit.
    o.spawn = [this](std::function<void()> fn) {
      std::lock_guard lock(threadsMu);
      threads.emplace_back(std::move(fn));
    };
    return Host::create(o);
  }
  void TearDown() override {
    stop(host);
    for (;;) {
      std::vector<std::thread> ending;
      {
        std::lock_guard lock(threadsMu);
        ending.swap(threads);
      }
      if (ending.empty()) break;
      for (auto& t : ending) t.join();
    }
  }
  std::mutex threadsMu;
  std::vector<std::thread> threads;  // the hosts' threads, joined at the end of each test
  // Stops a host and waits for its threads to let go of it, so none outlives the fake clock.
  void stop(std::shared_ptr<Host>& h) {
    if (!h) return;
    h->Stop();
    EXPECT_TRUE(eventually([&] { return h.use_count() == 1; }));
    h.reset();
  }
  void connect(RelayPeer& relay) {
    host = makeHost(relay.url());
    host->Start();
    ASSERT_TRUE(eventually([&] { return host->status().connected; }));
  }
  // A test CA (ca.pem) and, for each name, <name>.pem and <name>.key signed by it.
  static void makeCerts(const std::string& dir, const std::string& names) {
    std::string cmd =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
        " -out ca.pem -days 2 -subj /CN=TestCA 2>/dev/null"
        " && for n in " + names + "; do openssl req -newkey ec -pkeyopt"
        " ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null &&"
        " printf 'subjectAltName=DNS:%s\\n' $n > $n.ext && openssl x509 -req -in $n.csr -CA ca.pem"
        " -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.pem 2>/dev/null; done";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  HostStatus lastStatus() {
    auto s = b->eventsNamed("remote:status");
    if (s.empty()) return {};
    return {s.back()["connected"].get<bool>(), s.back()["error"].get<std::string>()};
  }
  // A wait of d asked for after the ones seen so far (marked by the previous call), now blocking.
  bool loopSleeps(std::chrono::nanoseconds d) {
    bool found = eventually([&] {
      auto a = recorder.asked();
      for (size_t i = mark; i < a.size(); ++i)
        if (a[i] == d) {
          mark = i + 1;
          return true;
        }
      return false;
    });
    return found && eventually([&] { return sleeper.sleeping() >= 1; });
  }
  // Pairs a phone through the relay and returns its device id.
  std::string pair(RelayPeer& relay, const std::string& name = "Test phone") {
    auto p = relay.ctl({{"cmd", "pair"}, {"name", name}});
    EXPECT_TRUE(eventually([&] { return !host->PendingPairs().empty(); }));
    auto d = host->AnswerPairing(p["reqId"], true);
    EXPECT_TRUE(d && *d) << (d ? "" : d.error().message);
    EXPECT_TRUE(eventually([&] { return relay.ctl({{"cmd", "phone"}, {"id", p["reqId"]}}).value("paired", false); }));
    return d && *d ? (*d)->ID : "";
  }
  Json request(RelayPeer& relay, const std::string& id, Json req, Json extra = Json::object()) {
    Json c = {{"cmd", "request"}, {"id", id}, {"req", req}};
    c.update(extra);
    return relay.ctl(c)["replies"];
  }

  FakeClock clock{WallClock::now()};
  FakeSleeper sleeper{clock};
  RecordingSleeper recorder{sleeper};
  size_t mark = 0;
  std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>();
  std::shared_ptr<Host> host;
};

TEST_F(HostTest, HelloWelcomeAndIgnoredFrames) {
  RelayPeer relay;
  connect(relay);
  Json st = relay.ctl({{"cmd", "state"}});
  EXPECT_EQ(st["upgrades"][0], "/v1/host?install=INSTALLinstall_0123456");
  Json hello = st["frames"][0];
  EXPECT_EQ(hello, (Json{{"type", "hello"},
                         {"install", "INSTALLinstall_0123456"},
                         {"secret", "S3cret-relay-secret-of-this-pc-43-characte"},
                         {"devices", Json::array()},
                         {"hostPub", host->hostPub()},
                         {"hostName", "test-pc"}}));
  EXPECT_EQ(lastStatus().connected, true);

  // Frames that are not objects, or of unknown types, are skipped and the connection goes on.
  relay.ctl({{"cmd", "send"}, {"frame", "[1,2]"}});
  relay.ctl({{"cmd", "send"}, {"frame", "not json"}});
  relay.send({{"type", "mystery"}});
  auto code = host->StartPairing();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->code, "123456");
  EXPECT_EQ(code->url, "https://app.test/#pair=INSTALLinstall_0123456.123456." + host->hostPub());
  EXPECT_EQ(st["connections"], 1);
}

TEST_F(HostTest, PingsAndTheReadDeadline) {
  RelayPeer relay;
  connect(relay);
  relay.set({{"pong", false}});
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  clock.advance(30s);
  EXPECT_FALSE(relay.waitFrame("ping").is_null());
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return relay.frames().size() >= 3; }));
  EXPECT_TRUE(host->status().connected);
  clock.advance(30s);  // 90 s without a frame from the relay
  ASSERT_TRUE(eventually([&] { return !host->status().connected; }));
  EXPECT_EQ(host->status().error, "connection to the relay dropped");
  // It lived 90 s: the next attempt follows after 1 s.
  EXPECT_TRUE(loopSleeps(1s));
}

TEST_F(HostTest, BackOffWhileTheRelayCannotBeReached) {
  // A port nobody listens on: every dial fails at once.
  host = makeHost("ws://127.0.0.1:1");
  host->Start();
  for (int s : {1, 2, 4, 8, 16, 32, 64, 64}) {
    ASSERT_TRUE(loopSleeps(std::chrono::seconds(s))) << s;
    EXPECT_EQ(host->status().error, "can't reach the relay: check the internet connection");
    sleeper.advanceToNextWake();
  }
}

TEST_F(HostTest, HttpRefusalAndTheDeniedWait) {
  RelayPeer relay;
  relay.set({{"httpStatus", 503}});
  host = makeHost(relay.url());
  host->Start();
  ASSERT_TRUE(loopSleeps(1s)) << dumpJson(b->eventsNamed("remote:status")) << recorder.asked().size();
  EXPECT_EQ(host->status().error, "relay unavailable (HTTP 503)");

  relay.set({{"httpStatus", 0}, {"deny", "this PC is blocked"}});
  sleeper.advanceToNextWake();
  ASSERT_TRUE(loopSleeps(30min));
  EXPECT_EQ(lastStatus().error, "this PC is blocked");
  EXPECT_FALSE(lastStatus().connected);
  // Stop during the wait ends the loop at once.
  host->Stop();
  ASSERT_TRUE(eventually([&] { return lastStatus().error.empty(); }));
  EXPECT_FALSE(lastStatus().connected);
}

TEST_F(HostTest, OverLongFramesAreSkippedAndTheConnectionGoesOn) {
  RelayPeer relay;
  connect(relay);
  std::string id = pair(relay);
  // A "welcome" padded to the limit still counts; one byte more and it is skipped unread.
  auto welcome = [](size_t size) {
    std::string head = R"({"type":"welcome","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  size_t statuses = b->eventsNamed("remote:status").size();
  relay.ctl({{"cmd", "send"}, {"frame", welcome((1 << 20) + 1)}});
  relay.ctl({{"cmd", "send"}, {"frame", welcome(3 << 19)}});
  relay.ctl({{"cmd", "send"}, {"frame", welcome(1 << 20)}});
  ASSERT_TRUE(b->waitEvent("remote:status", statuses + 1));
  EXPECT_EQ(b->eventsNamed("remote:status").size(), statuses + 1);
  // A request box of 1.5 MiB gets nothing; the next request is answered on the same connection.
  relay.send({{"type", "msg"}, {"from", id}, {"box", std::string(3 << 19, 'A')}});
  auto replies = request(relay, id, {{"op", "hello"}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_TRUE(host->status().connected);
  EXPECT_EQ(relay.ctl({{"cmd", "state"}})["connections"], 1);
}

TEST_F(HostTest, RequestsBeyondTheQueueAreTurnedAwayBusy) {
  RelayPeer relay;
  host = makeHost(relay.url(), "", HostLimits{2, 3});
  host->Start();
  ASSERT_TRUE(eventually([&] { return host->status().connected; }));
  std::string id = pair(relay);
  auto box = [&](const std::string& rid) {
    Json plain = {{"id", rid}, {"ts", unixSeconds(WallClock::now()) * 1000}, {"d", "p"},
                  {"op", "servers"}};
    return relay.ctl({{"cmd", "seal"}, {"id", id}, {"plain", dumpJson(plain)}})["box"];
  };
  auto replies = [&] { return relay.ctl({{"cmd", "replies"}, {"id", id}})["replies"]; };
  b->hold("servers");
  // Two workers taken, three frames queued, and two more turned away at once.
  for (auto rid : {"w1", "w2"}) relay.send({{"type", "msg"}, {"from", id}, {"box", box(rid)}});
  ASSERT_TRUE(b->waitHeld(2));
  for (auto rid : {"q1", "q2", "q3", "b1", "b2"})
    relay.send({{"type", "msg"}, {"from", id}, {"box", box(rid)}});
  ASSERT_TRUE(eventually([&] { return replies().size() == 2; }));
  for (const auto& r : replies()) {
    EXPECT_EQ(r["error"], "busy");
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["id"] == "b1" || r["id"] == "b2") << r;
  }
  EXPECT_TRUE(host->status().connected);

  // Once the workers are free the queued ones run; a refused id was not taken by the guard.
  b->release();
  ASSERT_TRUE(eventually([&] { return replies().size() == 7; }));
  EXPECT_EQ(std::count(b->ran.begin(), b->ran.end(), "servers"), 5);
  relay.send({{"type", "msg"}, {"from", id}, {"box", box("b1")}});
  ASSERT_TRUE(eventually([&] { return replies().size() == 8; }));
  EXPECT_EQ(replies()[7]["ok"], true);
  EXPECT_EQ(relay.ctl({{"cmd", "state"}})["connections"], 1);
}

TEST_F(HostTest, TransportRuling) {
  for (std::string url : {"ws://relay.example.com", "http://127.0.0.1:1", "wss//x", "ws://127.0.0.2.example:80"}) {
    auto h = makeHost(url);
    b->events.clear();
    h->Start();
    ASSERT_TRUE(eventually([&] { return !b->eventsNamed("remote:status").empty(); })) << url;
    EXPECT_EQ(b->eventsNamed("remote:status")[0]["error"], "relay address must use wss://") << url;
    stop(h);
  }

  // wss with a CA made here: the relay's certificate for localhost passes, another name's fails.
  mavol::testing::TempDir dir;
  auto p = [&](const char* f) { return dir.path() + "/" + f; };
  ASSERT_NO_FATAL_FAILURE(makeCerts(dir.path(), "localhost other.example"));
  {
    RelayPeer relay(p("localhost.pem"), p("localhost.key"));
    host = makeHost(relay.url("localhost"), p("ca.pem"));
    host->Start();
    ASSERT_TRUE(eventually([&] { return host->status().connected; }));
    EXPECT_EQ(relay.frames()[0]["secret"], "S3cret-relay-secret-of-this-pc-43-characte");
    stop(host);
  }
  {
    RelayPeer relay(p("other.example.pem"), p("other.example.key"));
    host = makeHost(relay.url("localhost"), p("ca.pem"));
    host->Start();
    ASSERT_TRUE(loopSleeps(1s));
    EXPECT_EQ(host->status().error, "can't reach the relay: check the internet connection");
    EXPECT_EQ(relay.ctl({{"cmd", "state"}})["connections"], 0);
    stop(host);
  }
}

TEST_F(HostTest, ThroughTheProxyTheEnvironmentNames) {
  mavol::testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeCerts(dir.path(), "relay.test"));
  RelayPeer relay(dir.path() + "/relay.test.pem", dir.path() + "/relay.test.key");
  // The relay's name is never looked up here: only the proxy's is.
  std::string url = relay.url("relay.test");
  mavol::testing::ScopedEnv lower("https_proxy", std::nullopt), no("NO_PROXY", std::nullopt),
      lowerNo("no_proxy", std::nullopt);
  {
    mavol::testing::ScopedEnv https("HTTPS_PROXY",
                                    "http://127.0.0.1:" + std::to_string(relay.proxyPort()));
    host = makeHost(url, dir.path() + "/ca.pem");
    host->Start();
    ASSERT_TRUE(eventually([&] { return host->status().connected; })) << host->status().error;
    EXPECT_EQ(relay.ctl({{"cmd", "state"}})["connects"],
              Json::array({"relay.test:" + std::to_string(relay.port())}));
    stop(host);
  }
  // One it can't use is the connection's error, never a way around it.
  mavol::testing::ScopedEnv https("HTTPS_PROXY",
                                  "https://127.0.0.1:" + std::to_string(relay.proxyPort()));
  host = makeHost(url, dir.path() + "/ca.pem");
  host->Start();
  ASSERT_TRUE(loopSleeps(1s));
  EXPECT_EQ(host->status().error, "the proxy in HTTPS_PROXY must be an http:// address");
  EXPECT_EQ(relay.ctl({{"cmd", "state"}})["connections"], 1);
}

TEST_F(HostTest, PairingThroughTheRelay) {
  RelayPeer relay;
  connect(relay);
  // A code nobody asked for is dropped; the next ask gets its own. The "welcome" behind it
  // shows when the reader is past it: one read after the ask went out could not be told apart.
  size_t statuses = b->eventsNamed("remote:status").size();
  relay.send({{"type", "pair_code"}, {"code", "stale"}, {"exp", 1}});
  relay.send({{"type", "welcome"}});
  ASSERT_TRUE(b->waitEvent("remote:status", statuses + 1));
  EXPECT_EQ(host->StartPairing()->code, "123456");
  relay.set({{"codeError", "too many codes"}});
  EXPECT_EQ(host->StartPairing().error().message, "too many codes");
  relay.set({{"pairCode", false}});
  EXPECT_EQ(host->StartPairing().error().message, "the relay didn't answer, try again");

  // No pub, no request; a long name is cut on a character boundary.
  relay.send({{"type", "pair_req"}, {"reqId", "r0"}, {"name", "x"}});
  std::string longName = std::string(39, 'a') + "\xc3\xa9" + "tail";
  auto p = relay.ctl({{"cmd", "pair"}, {"name", longName}});
  ASSERT_TRUE(b->waitEvent("remote:pair"));
  auto ev = b->eventsNamed("remote:pair");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["name"], std::string(39, 'a'));
  EXPECT_EQ(ev[0]["match"], p["match"]) << "both screens show the same number";
  EXPECT_FALSE(ev[0].contains("pub"));

  auto d = host->AnswerPairing(p["reqId"], true);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(host->AnswerPairing(p["reqId"], true).error().message, "that pairing request expired");
  ASSERT_TRUE(eventually([&] { return relay.ctl({{"cmd", "phone"}, {"id", p["reqId"]}}).value("paired", false); }));
  Json phone = relay.ctl({{"cmd", "phone"}, {"id", p["reqId"]}});
  // S13: the token reaches the phone only in its box; the PC keeps its hash.
  std::string token = phone["box"]["token"];
  EXPECT_EQ(phone["box"]["device"], (*d)->ID);
  EXPECT_EQ(phone["box"]["install"], "INSTALLinstall_0123456");
  EXPECT_EQ(phone["box"]["host"], "test-pc");
  EXPECT_EQ((*d)->TokenHash, HashToken(token));
  EXPECT_EQ((*d)->ID.size(), 12u);
  for (const auto& f : relay.frames()) EXPECT_EQ(dumpJson(f).find(token), std::string::npos);
  for (const auto& s : b->saved) EXPECT_EQ(s.find(token), std::string::npos);
  for (const auto& [n, e] : b->events) EXPECT_EQ(dumpJson(e).find(token), std::string::npos);
  EXPECT_EQ(b->logLines().back(), "Remote access: paired \"" + std::string(39, 'a') + "\"");
  Json devices = relay.waitFrame("devices")["devices"];
  EXPECT_EQ(devices, (Json::array({{{"id", (*d)->ID}, {"tokenHash", HashToken(token)}, {"name", std::string(39, 'a')}}})));

  // A refusal tells the relay; an answer after 120 s finds the request expired and sends nothing.
  auto q = relay.ctl({{"cmd", "pair"}});
  ASSERT_TRUE(b->waitEvent("remote:pair", 2));
  EXPECT_TRUE(host->AnswerPairing(q["reqId"], false));
  ASSERT_FALSE(relay.waitFrame("pair_deny").is_null());
  auto r = relay.ctl({{"cmd", "pair"}});
  ASSERT_TRUE(b->waitEvent("remote:pair", 3));
  clock.advance(121s);
  size_t before = relay.frames().size();
  EXPECT_EQ(host->AnswerPairing(r["reqId"], true).error().message, "that pairing request expired");
  EXPECT_EQ(host->Devices().size(), 1u);
  EXPECT_LE(relay.frames().size(), before + 1) << "at most a ping";
}

TEST_F(HostTest, AccountLinkReplacesTheOldAccount) {
  RelayPeer relay;
  connect(relay);
  EXPECT_EQ(host->StartLink()->url, "https://app.test/#link=INSTALLinstall_0123456.123456." + host->hostPub());
  relay.send({{"type", "link_req"}, {"reqId", "short"}, {"account", std::string(21, 'a')}, {"akPub", "x"}});
  const std::string A(22, 'A'), B(22, 'B');
  auto la = relay.ctl({{"cmd", "link"}, {"account", A}, {"email", "a@example.com"}});
  ASSERT_TRUE(b->waitEvent("remote:link"));
  EXPECT_EQ(b->eventsNamed("remote:link").size(), 1u);
  EXPECT_EQ(b->eventsNamed("remote:link")[0]["match"], la["match"]);
  ASSERT_TRUE(host->AnswerLink(la["reqId"], true));
  EXPECT_EQ(host->AccountDevice()->Name, "Mavol account (a@example.com)");
  ASSERT_TRUE(eventually([&] { return relay.ctl({{"cmd", "phone"}, {"id", la["reqId"]}}).value("linked", false); }));
  EXPECT_EQ(b->logLines().back(), "Mavol account: this PC is now linked to a@example.com");

  auto lb = relay.ctl({{"cmd", "link"}, {"account", B}, {"email", "b@example.com"}});
  ASSERT_TRUE(b->waitEvent("remote:link", 2));
  ASSERT_TRUE(host->AnswerLink(lb["reqId"], true));
  auto devs = host->Devices();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].Acct, B);
  Json unlink = relay.waitFrame("acct_unlink");
  EXPECT_EQ(unlink["account"], A);
  auto logs = b->logLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Mavol account: unlinked a@example.com (replaced by b@example.com)"), logs.end());

  // The account may ask for the web-panel ops; the relay's removal unlinks it.
  auto replies = request(relay, lb["reqId"], {{"op", "games"}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], true);
  relay.send({{"type", "acct_removed"}, {"account", B}});
  ASSERT_TRUE(eventually([&] {
    return b->logLines().back() ==
           "Mavol account: unlinked b@example.com (removed from the account on the web)";
  })) << ::testing::PrintToString(b->logLines());
  EXPECT_FALSE(host->AccountDevice());
  EXPECT_FALSE(host->UnlinkAccount());
}

TEST_F(HostTest, EnrolmentByToken) {
  RelayPeer relay;
  connect(relay);
  const std::string A(22, 'E');
  Json t = relay.ctl({{"cmd", "enrollToken"}, {"account", A}, {"email", "e@example.com"}});
  auto token = ParseEnrollToken(t["token"].get<std::string>());
  ASSERT_TRUE(token);
  auto email = host->Enroll(*token);
  ASSERT_TRUE(email) << email.error().message;
  EXPECT_EQ(*email, "e@example.com");
  EXPECT_EQ(host->AccountDevice()->ID, AccountDeviceID(A));
  EXPECT_EQ(b->logLines().back(), "Mavol account: this machine was enrolled to e@example.com from the web panel's install command");
  // The enrolled account's requests open under the token's key.
  auto replies = request(relay, AccountDeviceID(A), {{"op", "hello"}});
  ASSERT_EQ(replies.size(), 1u);

  relay.set({{"enrollError", ""}});
  token->ID = "unknown-token-id-00000";
  EXPECT_EQ(host->Enroll(*token).error().message, "enrolment refused");
}

TEST_F(HostTest, SecurityOfDeviceRequests) {
  RelayPeer relay;
  connect(relay);
  std::string id = pair(relay, "Pixel");
  b->players[1] = {"Alpha", false, 0, true};
  auto phone = relay.ctl({{"cmd", "phone"}, {"id", id}});

  // S1 unknown device; S2 boxes that do not authenticate under its key: no answer, nothing runs.
  EXPECT_TRUE(request(relay, id, {{"op", "hello"}}, {{"from", "unknown-dev"}, {"timeoutMs", 500}}).empty());
  EXPECT_TRUE(request(relay, id, {{"op", "hello"}}, {{"foreign", true}, {"timeoutMs", 500}}).empty());
  std::string good = relay.ctl({{"cmd", "seal"}, {"id", id}, {"plain", R"({"id":"z","ts":0,"d":"p","op":"hello"})"}})["box"];
  std::string altered = good;
  altered[30] = altered[30] == 'A' ? 'B' : 'A';
  for (std::string box : {altered, good.substr(0, 30), good + "AAAA", good + "="})
    EXPECT_TRUE(request(relay, id, {}, {{"box", box}, {"timeoutMs", 300}}).empty()) << box;
  EXPECT_TRUE(b->ran.empty());

  auto one = [&](Json req) {
    auto r = request(relay, id, req);
    return r.size() == 1 ? r[0] : Json();
  };
  // S3, S4.
  EXPECT_EQ(one({{"op", "hello"}, {"d", "h"}})["error"], "bad message");
  EXPECT_EQ(one({{"op", "hello"}, {"ts", 0}})["error"], "phone clock is off or message is stale");
  // S5: the same box twice at once runs once.
  std::string twice = relay.ctl({{"cmd", "seal"}, {"id", id}, {"plain", dumpJson(Json{{"id", "dup"}, {"ts", unixSeconds(WallClock::now()) * 1000}, {"d", "p"}, {"op", "servers"}})}})["box"];
  auto both = request(relay, id, {}, {{"boxes", {twice, twice}}, {"expect", 2}});
  ASSERT_EQ(both.size(), 2u);
  int oks = both[0]["ok"].get<bool>() + both[1]["ok"].get<bool>();
  EXPECT_EQ(oks, 1);
  EXPECT_EQ(std::count(b->ran.begin(), b->ran.end(), "servers"), 1);
  // S7.
  EXPECT_EQ(one({{"op", "format"}})["error"], "not allowed from the phone");
  EXPECT_EQ(one({{"op", "games"}})["error"], "not allowed from a paired phone: use the web panel");
  // S8: the first step only asks; two concurrent second steps run one.
  Json first = one({{"op", "start"}, {"server", 1}});
  ASSERT_TRUE(first.contains("confirm"));
  EXPECT_TRUE(std::find(b->ran.begin(), b->ran.end(), "start") == b->ran.end());
  std::string nonce = first["confirm"]["nonce"];
  auto mk = [&](std::string rid) {
    return relay.ctl({{"cmd", "seal"}, {"id", id}, {"plain", dumpJson(Json{{"id", rid}, {"ts", unixSeconds(WallClock::now()) * 1000}, {"d", "p"}, {"op", "start"}, {"server", 1}, {"confirm", nonce}})}})["box"];
  };
  auto seconds = request(relay, id, {}, {{"boxes", {mk("s1"), mk("s2")}}, {"expect", 2}});
  ASSERT_EQ(seconds.size(), 2u);
  EXPECT_EQ(std::count(b->ran.begin(), b->ran.end(), "start"), 1);
  std::string errs = dumpJson(seconds);
  EXPECT_NE(errs.find("confirmation expired, try again"), std::string::npos);
  EXPECT_EQ(b->logLines().back(), "Remote (Pixel): started \"Alpha\"");

  // S6: the 61st request in a minute (6 passed the replay guard so far).
  relay.ctl({{"cmd", "clearFrames"}});
  for (int i = 0; i < 54; ++i) ASSERT_EQ(one({{"op", "hello"}})["ok"], true) << i;
  EXPECT_EQ(one({{"op", "hello"}})["error"], "too many requests, slow down");

  // S11: a revoked phone gets no answer at once, and the relay is told.
  clock.advance(61s);
  ASSERT_TRUE(host->Revoke(id));
  EXPECT_EQ(b->logLines().back(), "Remote access: revoked \"Pixel\"");
  EXPECT_EQ(relay.waitFrame("devices")["devices"], Json::array());
  EXPECT_TRUE(request(relay, id, {{"op", "hello"}}, {{"timeoutMs", 500}}).empty());
  EXPECT_FALSE(host->Revoke(id));
}

TEST_F(HostTest, RegistryChangesReachRelayStoreAndPage) {
  RelayPeer relay;
  connect(relay);
  host->RevokeAll();
  EXPECT_EQ(relay.waitFrame("devices")["devices"], Json::array());
  EXPECT_EQ(b->saved.back(), "[]");
  EXPECT_EQ(b->eventsNamed("remote:devices").back(), Json::array());
  EXPECT_TRUE(b->logLines().empty());

  host->SetDevices({{"a", "A", "p", "h1", 1, 0, "", ""},
                    {"b", "B", "p", "", 3, 0, std::string(22, 'z'), "z@x"},
                    {"a", "A2", "p", "h2", 2, 0, "", ""}});
  auto list = host->Devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[1].Name, "A2");
  host->RevokeAll();
  EXPECT_EQ(b->logLines().back(), "Remote access: revoked all 2 phone(s)");
  auto frames = relay.frames();
  (void)frames;
}

}  // namespace
}  // namespace mavol::remote
