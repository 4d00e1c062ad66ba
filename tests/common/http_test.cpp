/*
 * Exercises send() end to end against httplib servers running inside the test process, so each
 * check sees real sockets, headers and files. A fixture registers the routes, starts the server
 * and hands out prepared requests. A test adjusts one request, sends it and inspects either the
 * response or the error. Handlers share a gate that holds slow replies and a counter that shows
 * whether a forbidden target was reached. The HTTPS fixture adds a TLS server beside the plain
 * one, so redirects can cross between the two.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/http.hpp"
#include "support/http_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace mavol::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::StandIn;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// catches a missing file.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// data is written out before the function returns.
void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Repeats a to z, so a shorter pattern is a prefix of a longer one: pattern(1000) equals the first
// 1000 bytes of pattern(100'000), which the cap test relies on. Lost or shifted bytes show up as a
// mismatch.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Each test gets its own server, gate and counter. The handlers run on server threads and capture
// the fixture, which is why the counter is atomic and the server has to be stopped before the
// fixture goes away.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = web.server();
    s.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      // Tests that expect a refusal check that this stayed at 0, which proves that no request got
      // through, beyond the error text.
      ++helloHits;
      res.set_header("X-Answer", "42");
      res.set_content("hi", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(100'000), "application/octet-stream");
    });
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(300'000), "application/octet-stream");
    });
    // Announces 1000 bytes, sends 10, then drops the connection.
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Parks the reply until the gate opens, so a client waiting on this route ends only by its
      // own timeout or cancellation.
      gate.hold();
      res.set_content("late", "text/plain");
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      // Sends a 302 to an absolute plain-http address. The target is built when the request
      // arrives, by which time the server's port is known.
      res.set_redirect(web.url("/hello"));
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    s.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    s.Delete("/echo", [this](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    web.start();
  }
  void TearDown() override {
    // The gate opens before the server stops; otherwise a handler still parked in /slow could hold
    // up the shutdown.
    gate.release();
    web.stop();
  }

  // Reports what arrived as method|Content-Type|X-Custom|body. An absent header leaves its field
  // empty, as in "PUT||yes|put-body". Status 201 differs from the usual 200, so a test can tell
  // that the handler's own status came through.
  void echo(const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                        req.get_header_value("X-Custom") + "|" + req.body,
                    "text/plain");
  }

  // The limits turn a hang into a failed test within seconds. Callers change the remaining fields,
  // and some replace the URL as well.
  Request get(const std::string& path) {
    Request r;
    r.url = web.url(path);
    r.connectTimeout = 2s;
    r.timeout = 5s;
    return r;
  }

  // Members are destroyed in reverse order, so gate and helloHits go before the server whose
  // handlers use them. Stopping the server in TearDown is what makes that order harmless.
  StandIn<> web;
  Gate gate;
  std::atomic<int> helloHits{0};
};

TEST_F(HttpTest, ReturnsStatusHeadersAndBody) {
  auto r = send(get("/hello"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText(), "200 OK");
  EXPECT_EQ(r->body, "hi");
  // The server sent "X-Answer"; finding it in lower case shows that header names are matched
  // without regard to case.
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_FALSE(r->header("X-None"));

  // An error status still yields a value. Only a request that got no usable answer turns the
  // result into an error, so callers must look at the status themselves.
  auto missing = send(get("/missing"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->statusText(), "404 Not Found");
  EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpTest, MethodsSendBodyAndHeaders) {
  struct Case {
    Method method;
    std::string body, contentType, expect;
  };
  const Case cases[] = {
      {Method::Post, R"({"a":1})", "application/json", R"(POST|application/json|yes|{"a":1})"},
      {Method::Post, "raw", "", "POST||yes|raw"},  // no form content type slipped in
      {Method::Put, "put-body", "", "PUT||yes|put-body"},
      {Method::Delete, "", "", "DELETE||yes|"},
  };
  for (const auto& c : cases) {
    Request req = get("/echo");
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"X-Custom", "yes"}};
    // The header is added only when the case names a type. An empty second field in the expected
    // text therefore proves that the client invented none.
    if (!c.contentType.empty()) req.headers.push_back({"Content-Type", c.contentType});
    auto r = send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.expect);
  }
}

TEST_F(HttpTest, PutStreamsABodyFile) {
  TempDir dir;
  std::string data = pattern(200'000);
  writeAll(dir / "up.bin", data);
  Request req = get("/echo");
  req.method = Method::Put;
  req.bodyFile = dir / "up.bin";
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().message;
  // Both header fields are empty because the request sets neither, so three bars stand directly
  // before the 200,000 bytes of the file.
  EXPECT_EQ(r->body, "PUT|||" + data);
}

TEST_F(HttpTest, BodyIsCutAtTheCap) {
  Request req = get("/big");
  // Going over this cap is not an error: the first 1000 of 100,000 bytes are kept and the
  // truncated flag tells the caller.
  req.maxBody = 1000;
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body, pattern(1000));

  req.maxBody = 100'000;  // exactly the size: complete
  auto whole = send(req);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 100'000u);
}

TEST_F(HttpTest, SavesToFileThroughPart) {
  TempDir dir;
  auto dest = dir / "server.jar";
  std::vector<std::pair<uint64_t, int64_t>> calls;
  Request req = get("/file");
  req.saveTo = dest;
  req.maxBody = 10;  // applies to in-memory bodies only
  // Collects every report as a pair of bytes so far and expected total. The vector is read only
  // after send() has returned.
  req.progress = [&](uint64_t done, int64_t total) { calls.emplace_back(done, total); };
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The count covers bytes written to disk, so it reaches 300,000 although the in-memory body
  // stays empty.
  EXPECT_EQ(r->received, 300'000u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(readAll(dest), pattern(300'000));
  EXPECT_FALSE(std::filesystem::exists(dir / "server.jar.part"));
  ASSERT_FALSE(calls.empty());
  // The last report must show completion, with done equal to total. The number of reports before
  // it is left open.
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{300'000}, int64_t{300'000}));
}

TEST_F(HttpTest, FailedSaveLeavesNoPartAndKeepsTheOldFile) {
  TempDir dir;
  auto dest = dir / "server.jar";
  struct Case {
    std::string path;
    uint64_t maxSaved;
    bool transportError;
  };
  const Case cases[] = {
      {"/broken", 1 << 20, true},    // cut short mid-body
      {"/file", 1000, true},         // larger than allowed
      {"/missing", 1 << 20, false},  // an error status is an answer, but nothing is saved
  };
  for (const auto& c : cases) {
    // All cases share one target, so the old content is put back first. Reading "old" afterwards
    // proves that this very case left the file alone.
    writeAll(dest, "old");
    Request req = get(c.path);
    req.saveTo = dest;
    req.maxSaved = c.maxSaved;
    auto r = send(req);
    // The 404 case is expected to give a value, while the cut-off and the oversized download give
    // errors.
    EXPECT_EQ(!r, c.transportError) << c.path;
    if (r) {
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body, "no such thing");  // kept for the caller's error text
    }
    EXPECT_EQ(readAll(dest), "old") << c.path;
    // No part file of any name stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << c.path;
  }
  Request big = get("/file");
  big.saveTo = dest;
  // The limit that was exceeded appears in the message: 300,000 bytes are offered and 1000
  // allowed.
  big.maxSaved = 1000;
  auto r = send(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "response larger than 1000 bytes");
}

// What a download finds in its folder beforehand: the part name or the final name taken by a
// link (to an outside file, or dangling) or by a folder. Nothing outside the folder may change,
// nothing that was there may be removed, and no part file may stay behind.
TEST_F(HttpTest, SavingNeverWritesThroughWhatStandsInTheFolder) {
  namespace fs = std::filesystem;
  // Names what is placed in the folder before the download starts; the switch below creates it.
  enum Setup { LinkAtPart, DanglingAtPart, LinkAtFinal, DirAtPart, DirAtFinal };
  struct Case {
    const char* name;
    Setup setup;
    // digestOk decides what the verify callback returns, and saved says whether send() must
    // succeed. They differ for a folder at the final name: the content is right, yet the file
    // cannot take its place.
    bool digestOk;
    bool saved;
  } cases[] = {
      {"link at the part name", LinkAtPart, true, true},
      {"link at the part name, digest fails", LinkAtPart, false, false},
      {"dangling link at the part name", DanglingAtPart, true, true},
      {"link at the final name", LinkAtFinal, true, true},
      {"link at the final name, digest fails", LinkAtFinal, false, false},
      {"folder at the part name", DirAtPart, true, true},
      {"folder at the final name", DirAtFinal, true, false},
  };
  for (const auto& c : cases) {
    TempDir outside, folder;
    // The part path is the obvious name for a temporary file. With that name occupied, a download
    // can succeed only by using another one.
    const std::string victim = outside / "victim", dest = folder / "server.jar", part = dest + ".part";
    writeAll(victim, "precious");
    switch (c.setup) {
      case LinkAtPart: fs::create_symlink(victim, part); break;
      // The target "made" does not exist. Opening the part name for writing through this link
      // would create it outside the folder, which is checked further down.
      case DanglingAtPart: fs::create_symlink(outside / "made", part); break;
      case LinkAtFinal: fs::create_symlink(victim, dest); break;
      case DirAtPart: fs::create_directory(part); break;
      case DirAtFinal: fs::create_directory(dest); break;
    }
    std::set<std::string> before;
    // Records the entry names without following links, so a dangling link is counted as well.
    for (const auto& e : fs::directory_iterator(folder.path())) before.insert(e.path().filename());

    Request req = get("/file");
    req.saveTo = dest;
    // The callback must see the complete download as a regular file. It uses EXPECT because ASSERT
    // returns without a value and does not compile in a lambda that returns a Status.
    req.verify = [&](const std::string& path) -> Status {
      EXPECT_FALSE(fs::is_symlink(path)) << c.name;
      EXPECT_TRUE(readAll(path) == pattern(300'000)) << c.name;
      if (!c.digestOk) return fail("digest does not match");
      return ok();
    };
    auto r = send(req);
    EXPECT_EQ(bool(r), c.saved) << c.name << ": " << (r ? "" : r.error().message);

    EXPECT_TRUE(readAll(victim) == "precious") << c.name;
    EXPECT_FALSE(fs::exists(outside / "made")) << c.name;
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(folder.path())) after.insert(e.path().filename());
    // A successful save may add only server.jar. For a link at the part name the set grows from
    // {server.jar.part} to both names; for a link at the final name the insert changes nothing,
    // since that name is already there.
    std::set<std::string> want = before;
    if (c.saved) want.insert("server.jar");
    EXPECT_EQ(after, want) << c.name;
    if (c.saved) {
      // A link at the final name must have been replaced by the file itself. Together with the
      // unchanged victim this shows that the save did not go through the link.
      EXPECT_FALSE(fs::is_symlink(dest)) << c.name;
      EXPECT_TRUE(readAll(dest) == pattern(300'000)) << c.name;
    }
    // What stood there stays as it was.
    const bool partIsLink = c.setup == LinkAtPart || c.setup == DanglingAtPart;
    EXPECT_EQ(fs::is_symlink(part), partIsLink) << c.name;
    // symlink_status describes the entry itself. A plain is_directory(path) would follow a link
    // and report on its target.
    EXPECT_EQ(fs::is_directory(fs::symlink_status(part)), c.setup == DirAtPart) << c.name;
    EXPECT_EQ(fs::is_directory(fs::symlink_status(dest)), c.setup == DirAtFinal) << c.name;
  }
}

// Two downloads of the same file at once each write a part of their own: the winner's file is
// whole, and neither fails for the other's rename.
TEST_F(HttpTest, ConcurrentSavesToOneTargetDoNotMix) {
  std::mutex mu;
  std::condition_variable cv;
  int halfway = 0;
  // Builds a handler that sends 200,000 copies of one letter. The letter is captured by copy
  // because the handler outlives this call, while the lock, condition and counter are locals of
  // the test and are shared by reference.
  auto twoHalves = [&](char fill) {
    return [&, fill](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(200'000, "application/octet-stream", [&, fill](size_t offset, size_t, httplib::DataSink& sink) {
        std::string half(100'000, fill);
        // The body goes out in two halves of 100,000 bytes. Before its second half each handler
        // waits for the other, so both downloads are under way at the same time; the second
        // arrival raises halfway to 2 and wakes the first.
        if (offset == 100'000) {
          std::unique_lock lock(mu);
          ++halfway;
          cv.notify_all();
          // The time limit keeps the server thread from waiting forever if the other request fails
          // early.
          cv.wait_for(lock, 5s, [&] { return halfway == 2; });
        }
        return sink.write(half.data(), half.size());
      });
    };
  };
  web.server().Get("/a", twoHalves('a'));
  web.server().Get("/b", twoHalves('b'));
  TempDir dir;
  const std::string dest = dir / "server.jar";
  Result<Response> ra, rb;
  std::thread ta([&] {
    Request req = get("/a");
    req.saveTo = dest;
    ra = send(req);
  });
  Request req = get("/b");
  req.saveTo = dest;
  rb = send(req);
  // ra is written by the other thread, so it may be read only after this join.
  ta.join();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  const std::string got = readAll(dest);
  // Either download may finish last, but a mixture of both letters would mean that they had
  // written to the same part file.
  EXPECT_TRUE(got == std::string(200'000, 'a') || got == std::string(200'000, 'b'));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(HttpTest, SlowServerTimesOut) {
  Request req = get("/slow");
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message;
  // The bound lies below the 5 s that get() sets, so passing shows that the 300 ms took effect,
  // with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpTest, StopTokenCancelsAWaitingRequest) {
  std::stop_source stop;
  Request req = get("/slow");
  // Far longer than the 5 s bound below, so finishing early can only come from the cancellation.
  req.timeout = 20s;
  req.stop = stop.get_token();
  std::thread stopper([&] {
    // Waits until the handler has been entered, so the stop hits a request that is already waiting
    // for its reply. If it never arrives, no stop is requested and the test fails on the error
    // kind.
    if (gate.waitArrived()) stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = send(req);
  // Joined before the first ASSERT, because an early return with a joinable thread would end the
  // whole process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// 0.0.0.0 reaches this machine's listeners on Linux, yet it is no loopback address: the client
// must refuse it before connecting.
TEST_F(HttpTest, PlainHttpToNonLoopbackNeverConnects) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(web.port()));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Connects with a bare socket first. If the address led nowhere, the client's failure below
  // would say nothing about its own check.
  bool reachable = ::connect(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  ::close(fd);
  ASSERT_TRUE(reachable) << "0.0.0.0 does not reach loopback here; the test proves nothing";

  Request req = get("/hello");
  req.url = "http://0.0.0.0:" + std::to_string(web.port()) + "/hello";
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "plain http is only allowed to a loopback address");
  // The bare connection sent no request, so any hit would have to come from send().
  EXPECT_EQ(helloHits.load(), 0);
}

// A router's services are reached by address on the home network only, and never by redirect.
TEST_F(HttpTest, LocalNetworkRequestsStayOnPrivateAddresses) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"192.168.1.1", true},  {"10.0.0.138", true},    {"172.16.0.1", true},   {"172.31.255.255", true},
      {"169.254.1.1", true},  {"127.0.0.1", true},     {"[fe80::1]", true},    {"fd00::1", true},
      {"::1", true},          {"172.32.0.1", false},   {"8.8.8.8", false},     {"0.0.0.0", false},
      {"100.64.0.1", false},  {"2001:db8::1", false},  {"router.lan", false},  {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalNetworkHost(c.host), c.local) << c.host;

  Request far = get("/hello");
  far.url = "http://8.8.8.8/hello";
  far.localNetwork = true;
  auto refused = send(far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "8.8.8.8 is not an address on the local network");

  Request hop = get("/to-http");
  hop.localNetwork = true;
  auto answer = send(hop);
  ASSERT_TRUE(answer) << answer.error().message;
  // In this mode the redirect itself is the answer: the caller receives the 302 and /hello is
  // never requested.
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(helloHits.load(), 0);
}

// Runs a TLS server with a self-signed certificate next to the plain server, with routes that
// redirect from each to the other.
class HttpsTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    cert = testing::makeSelfSignedCert(dir.path());
    // Built here instead of as a plain member because the server takes the certificate and key
    // paths in its constructor, and those files must exist first.
    tls = std::make_unique<StandIn<httplib::SSLServer>>(cert.cert.string().c_str(), cert.key.string().c_str());
    tls->server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    tls->server().Get("/back-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(web.url("/hello"));
    });
    tls->start();
    web.server().Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls->url("/secure", "https"));
    });
  }
  void TearDown() override {
    // Stops in reverse order of starting, since the TLS handlers still refer to the plain server.
    tls->stop();
    HttpTest::TearDown();
  }

  TempDir dir;
  testing::CertFiles cert;
  std::unique_ptr<StandIn<httplib::SSLServer>> tls;
};

TEST_F(HttpsTest, VerifiesCertificates) {
  Request req = get("/secure");
  req.url = tls->url("/secure", "https");
  auto untrusted = send(req);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

  // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
  // same request to succeed.
  req.caFile = cert.cert;
  auto trusted = send(req);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "secret");
}

TEST_F(HttpsTest, RedirectsFollowOnlyToHttps) {
  // Moving from plain http on loopback up to https is allowed, and the CA file also applies to the
  // second hop.
  Request up = get("/to-https");
  up.caFile = cert.cert;
  auto r = send(up);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secret");

  // Covers a redirect to http from both kinds of origin. The target is a loopback address that
  // could be requested directly, yet a redirect to it is refused.
  for (std::string url : {web.url("/to-http"), tls->url("/back-to-http", "https")}) {
    Request down = get("/");
    down.url = url;
    down.caFile = cert.cert;
    auto refused = send(down);
    ASSERT_FALSE(refused) << url;
    EXPECT_NE(refused.error().message.find("redirect to a non-https address refused"), std::string::npos)
        << refused.error().message;
  }
  EXPECT_EQ(helloHits.load(), 0);

  Request asIs = get("/to-http");
  // With no redirects allowed the 302 comes back as an ordinary answer instead of a refusal, and
  // the caller can read its Location.
  asIs.maxRedirects = 0;
  auto answer = send(asIs);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"), web.url("/hello"));
}

}  // namespace
}  // namespace mavol::http
