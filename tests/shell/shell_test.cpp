// The shell in a real window: each test serves a page of its own through the shell's scheme; the
// page drives the bridge and hands its findings back through the operation "Report".

#include <arpa/inet.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's allocator interface (its header is not installed with g++ 12).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "app/app.hpp"
#include "app/registry.hpp"
#include "common/text.hpp"
#include "shell/shell.hpp"

namespace mavol::testing {
namespace {

using namespace std::chrono_literals;

class Window {
 public:
  explicit Window(std::string page) : page_(std::move(page)) {
    reg.add("Report", [this](Json v) {
      {
        std::lock_guard lock(mu_);
        report_ = std::move(v);
      }
      shell_->quit();
    });
  }

  // Runs the window until the page reports (or `limit` passes) and returns the report.
  Json run(std::chrono::seconds limit = 60s) {
    shell::Options o;
    o.title = "Mavol test";
    o.width = 800;
    o.height = 600;
    o.assets = [this](std::string_view path) -> std::optional<shell::Asset> {
      if (path != "index.html") return std::nullopt;
      return shell::Asset{page_, "text/html; charset=utf-8"};
    };
    o.openExternal = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      external_.push_back(url);
    };
    shell::Hooks h;
    h.startup = [this](app::Shell& s) { shell_ = &s; };
    h.shutdown = [this] { shutdownRan_ = true; };
    h.storageDir = [] { return std::string(); };
    h.registry = &reg;

    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Window*>(data);
          self->timedOut_ = true;
          self->shell_->quit();
          return G_SOURCE_REMOVE;
        },
        this);
    auto r = shell::run(o, h);
    if (!timedOut_) g_source_remove(timer);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(timedOut_) << "the page did not report within " << limit.count() << " s";
    EXPECT_TRUE(shutdownRan_);
    std::lock_guard lock(mu_);
    return report_.value_or(Json());
  }

  std::vector<std::string> external() {
    std::lock_guard lock(mu_);
    return external_;
  }

  app::Shell& shell() { return *shell_; }

  app::Registry reg;

 private:
  std::string page_;
  app::Shell* shell_ = nullptr;
  std::mutex mu_;
  std::optional<Json> report_;
  std::vector<std::string> external_;
  bool timedOut_ = false;
  bool shutdownRan_ = false;
};

std::string pageWith(const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + script +
         "</script></body></html>";
}

TEST(ShellWindow, EventsFromSeveralThreadsArriveInEmitOrder) {
  Window w(pageWith(R"JS(
    const got = [];
    let dropped = 0;
    const off = mavol.on('test:event', () => { dropped++; });
    off();
    mavol.on('test:other', () => { dropped++; });
    mavol.on('test:event', (p) => {
      got.push(p.g);
      if (got.length === 1000) mavol.call('Report', { got, dropped });
    });
    mavol.call('Flood');
  )JS"));
  std::mutex orderMu;
  int64_t next = 0;
  w.reg.add("Flood", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          // The lock fixes a global emit order to compare against, without serialising the
          // threads any further than emit itself does.
          std::lock_guard lock(orderMu);
          w.shell().emit("test:event", Json{{"g", next++}, {"t", t}, {"i", i}});
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  Json report = w.run();
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["dropped"], 0);
  const Json& got = report["got"];
  ASSERT_EQ(got.size(), 1000u);
  for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i) << "at position " << i;
}

// Bytes the program holds on its heap (the allocator's own count: freed memory that is kept for
// reuse or in AddressSanitizer's quarantine is not counted).
size_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(ShellWindow, ConsoleLinesShownCostNoMemory) {
  // The page shows each line and says how far it got. (What the page keeps is the web process's
  // memory, not the program's.)
  Window w(pageWith(R"JS(
    const shown = document.createElement('div');
    document.body.appendChild(shown);
    let got = 0;
    mavol.on('server:console', (e) => {
      shown.textContent = e.line.time + ' ' + e.line.text;
      if (++got % 1000 === 0) mavol.call('Got', got);
    });
    mavol.on('server:consoleskipped', () => mavol.call('Report', { skipped: true }));
    mavol.call('Flood').then((r) => mavol.call('Report', r));
  )JS"));
  constexpr int64_t kWarmUp = 20000, kLines = 200000;
  std::mutex mu;
  std::condition_variable cv;
  int64_t got = 0;
  w.reg.add("Got", [&](int64_t n) {
    std::lock_guard lock(mu);
    got = n;
    cv.notify_all();
  });
  // Emits the lines in steps the page keeps up with, so none is dropped, and measures the heap
  // after the warm-up and at the end. It gives up well before the window's limit, so the page
  // reports while the window is still there, and the test waits for it to end: the call's thread
  // uses what this frame holds.
  const auto giveUp = std::chrono::steady_clock::now() + 170s;
  bool flooding = false, flooded = false;
  w.reg.add("Flood", [&] {
    {
      std::lock_guard lock(mu);
      flooding = true;
    }
    auto emitUpTo = [&](int64_t from, int64_t to) {
      for (int64_t i = from; i < to; ++i) {
        if (i % 2000 == 0) {
          std::unique_lock lock(mu);
          if (!cv.wait_until(lock, std::min(giveUp, std::chrono::steady_clock::now() + 30s),
                             [&] { return got >= i - 4000; }))
            return false;
        }
        w.shell().emit("server:console",
                       Json{{"serverId", 1},
                            {"line", {{"time", "2026-12-15T23:59:59.123456789+00:00"},
                                      {"kind", "out"},
                                      {"text", fmt::format("[Server thread/INFO]: line {} of the "
                                                           "flood, different every time", i)}}}});
      }
      std::unique_lock lock(mu);
      return cv.wait_until(lock, std::min(giveUp, std::chrono::steady_clock::now() + 30s),
                           [&] { return got >= to; });
    };
    const auto result = [&] {
      if (!emitUpTo(0, kWarmUp)) return Json("the page fell behind in the warm-up");
      const size_t before = heapBytes();
      if (!emitUpTo(kWarmUp, kLines)) return Json("the page fell behind");
      const size_t after = heapBytes();
      return Json{{"before", before}, {"after", after}};
    }();
    std::lock_guard lock(mu);
    flooded = true;
    cv.notify_all();
    return result;
  });
  Json r = w.run(200s);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !flooding || flooded; });
  }
  ASSERT_TRUE(r.is_object() && r.contains("after")) << r.dump();
  const int64_t growth = r["after"].get<int64_t>() - r["before"].get<int64_t>();
  // Ten bytes a line at most: a leak of even twenty would show as twice that.
  RecordProperty("heapGrowthBytes", std::to_string(growth));
  EXPECT_LT(growth, (kLines - kWarmUp) * 10) << "the heap grew by " << growth << " bytes over "
                                             << (kLines - kWarmUp) << " lines";
}

TEST(ShellWindow, CallsRunOnTheirOwnThreadsAndRejectWithTheErrorText) {
  Window w(pageWith(R"JS(
    const settle = (p) => p.then((v) => ({ ok: true, v }),
                                 (e) => ({ ok: false, isError: e instanceof Error, m: e.message }));
    (async () => {
      const r = {};
      r.wrongType = await settle(mavol.call('Add', 'x', 2));
      r.add = await settle(mavol.call('Add', 2, 3));
      r.bytes = await settle(mavol.call('Bytes'));
      r.unknown = await settle(mavol.call('Nope'));
      r.refused = await settle(mavol.call('Refuse'));
      r.unsendable = await settle(mavol.call('Add', 1n, 2));
      const waiting = settle(mavol.call('Wait'));
      r.release = await settle(mavol.call('Release'));
      r.wait = await waiting;
      mavol.call('Report', r);
    })();
  )JS"));
  w.reg.add("Add", [](int64_t a, int64_t b) { return a + b; });
  w.reg.add("Bytes", [] { return std::string("caf\xe9!"); });
  w.reg.add("Refuse", []() -> Status { return fail("sign in to continue"); });
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  w.reg.add("Wait", [&] {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return released; });
  });
  w.reg.add("Release", [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  });

  Json r = w.run();
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["wrongType"], (Json{{"ok", false}, {"isError", true},
                                  {"m", "Add: argument 1 must be a number"}}));
  EXPECT_EQ(r["add"], (Json{{"ok", true}, {"v", 5}}));
  EXPECT_EQ(r["bytes"], (Json{{"ok", true}, {"v", "caf\xef\xbf\xbd!"}}));
  EXPECT_EQ(r["unknown"]["m"], "unknown operation \"Nope\"");
  EXPECT_EQ(r["refused"], (Json{{"ok", false}, {"isError", true}, {"m", "sign in to continue"}}));
  EXPECT_EQ(r["unsendable"]["ok"], false);
  EXPECT_EQ(r["unsendable"]["isError"], true);
  EXPECT_EQ(r["release"]["ok"], true);
  EXPECT_EQ(r["wait"], (Json{{"ok", true}, {"v", true}}));
}

TEST(ShellWindow, DeeplyNestedCallsAreRefusedAndTheProgramCarriesOn) {
  Window w(pageWith(R"JS(
    (async () => {
      const handler = window.webkit.messageHandlers.mavol;
      const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
      const r = {};
      r.deep = JSON.parse(await handler.postMessage('{"name":"Depth","args":[' + nested(100000) + ']}'));
      r.limit = await mavol.call('Depth', JSON.parse(nested(62))).catch((e) => e.message);
      r.over = await mavol.call('Depth', JSON.parse(nested(63))).catch((e) => e.message);
      mavol.call('Report', r);
    })();
  )JS"));
  w.reg.add("Depth", [](Json v) {
    int depth = 0;
    for (const Json* j = &v; j->is_array(); j = j->empty() ? nullptr : &(*j)[0]) {
      ++depth;
      if (j->empty()) break;
    }
    return depth;
  });
  Json r = w.run();
  ASSERT_TRUE(r.is_object()) << r.dump();
  const std::string refused = "malformed call: invalid JSON: nested deeper than 64 levels";
  EXPECT_EQ(r["deep"], (Json{{"ok", false}, {"error", refused}}));
  // The call itself takes two levels: {"name", "args": [value]}.
  EXPECT_EQ(r["limit"], 62);
  EXPECT_EQ(r["over"], refused);
}

// Records the requests a loopback port receives: a foreign page that loaded would have asked for
// itself. (Bare connections are not counted: WebKit may preconnect before its policy decision.)
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int port = 0;

 private:
  void serve() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[1024];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
          close(fds[i].fd);
          fds[i].fd = -1;  // poll skips it from now on
        }
      }
      if (fds[0].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].fd >= 0) close(fds[i].fd);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

TEST(ShellWindow, PagesOfOtherOriginsNeverLoad) {
  Listener foreign;
  const std::string base = "http://127.0.0.1:" + std::to_string(foreign.port);
  Window w(pageWith("const base = '" + base + "';" + R"JS(
    const frame = document.createElement('iframe');
    frame.src = base + '/frame';
    document.body.appendChild(frame);
    const a = document.createElement('a');
    a.href = base + '/link';
    document.body.appendChild(a);
    a.click();
    const data = document.createElement('iframe');
    data.src = 'data:text/html,<script>parent.postMessage("loaded", "*")<\/script>';
    document.body.appendChild(data);
    let framesLoaded = 0;
    window.addEventListener('message', () => framesLoaded++);
    setTimeout(() => { location.href = base + '/script'; }, 100);
    setTimeout(async () => {
      mavol.call('Report', { href: location.href, framesLoaded, answer: await mavol.call('Two') });
    }, 1500);
  )JS"));
  w.reg.add("Two", [] { return 2; });
  Json r = w.run();
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["href"], std::string(shell::kStartURI));
  EXPECT_EQ(r["framesLoaded"], 0);
  EXPECT_EQ(r["answer"], 2);
  EXPECT_EQ(foreign.received(), "");
  // Only the clicked link goes to the system browser.
  EXPECT_EQ(w.external(), std::vector<std::string>{base + "/link"});
}

// The dialog that says why the program can't start: its text goes to standard error, where the
// death test looks, and it is closed as a user would.
gboolean closeStartupDialog(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  bool closed = false;
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data)) continue;
    gchar* text = nullptr;
    g_object_get(w->data, "secondary-text", &text, nullptr);
    std::fprintf(stderr, "shown: %s\n", text ? text : "");
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE);
    closed = true;
  }
  g_list_free(windows);
  return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// A fatal start-up error is written out and shown in a window; once that is closed the process
// ends with status 1, without the shutdown hook.
TEST(ShellWindowDeathTest, FatalStartupErrorIsShownThenEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "mavol-shell-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  std::ofstream(root + "/file") << "x";
  setenv("MAVOL_DATA_DIR", (root + "/file/data").c_str(), 1);
  const std::string marker = root + "/shutdown-ran";

  EXPECT_EXIT(
      {
        app::App app;
        shell::Hooks h;
        h.startup = [&](app::Shell& s) { app.startup(s); };
        h.shutdown = [&] { std::ofstream(marker) << "ran"; };
        h.storageDir = [] { return std::string(); };
        h.registry = &app.operations();
        shell::Options o;
        o.assets = [](std::string_view) { return std::optional<shell::Asset>(); };
        g_timeout_add(20, closeStartupDialog, nullptr);
        (void)shell::run(o, h);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "shown: config load failed: ");
  EXPECT_FALSE(fs::exists(marker));
  unsetenv("MAVOL_DATA_DIR");
  fs::remove_all(root);
}

}  // namespace
}  // namespace mavol::testing
