/*
 * Keeps one WebSocket connection from this PC to the relay and holds the registry of devices that
 * may use it. Start spawns a loop that runs one session after another with a growing wait between
 * them; a session dials, says hello, then reads messages and passes them to dispatch, which
 * updates state, queues work or fills the slot a waiting caller is blocked on. Other threads write
 * through send, which posts the frame to the session's I/O thread and waits for the result, so
 * code on that thread must not call it. mu_ guards the registry, the status and the current
 * connection, and is released before sending or raising an event, since both can lead back to it.
 */
#include "remote/host.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <future>

#include "common/http.hpp"
#include "common/text.hpp"
#include "remote/proxy.hpp"

namespace mavol::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kReadPiece = 64 << 10;
constexpr auto kPing = 30s;
// Three ping intervals, so one late answer from the relay does not end the connection.
constexpr auto kReadDeadline = 90s;
constexpr auto kDeniedWait = 30min;
const char* kUnreachable = "can't reach the relay: check the internet connection";

// A missing field and one of the wrong type both read as empty, so callers have a single case to
// check.
std::string str(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}
// Only JSON integers count: 12.5 and the string "12" both read as 0.
int64_t num(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Form-style escaping of a query value, byte by byte: "a b/c" becomes "a+b%2Fc". The unsigned char
// matters, because a negative char passed to isalnum is undefined behaviour.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Address {
  bool tls = false;
  std::string host, port, target;
};

// Splits an address by hand into scheme, host, port and target: after the scheme, name:8443/x
// gives host name, port 8443 and target /x. Brackets around an IPv6 host are dropped here, so
// whoever prints the host with a port must put them back.
Result<Address> splitURL(std::string_view url) {
  Address a;
  // Only the scheme is compared without regard to case; the rest is cut from the original text and
  // keeps its case.
  auto lower = toLowerAscii(url.substr(0, std::min<size_t>(url.size(), 8)));
  std::string_view rest;
  if (lower.starts_with("wss://")) a.tls = true, rest = url.substr(6);
  else if (lower.starts_with("ws://")) rest = url.substr(5);
  else return fail("relay address must use wss://");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  a.target = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos || authority.empty())
    return fail("bad address");
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket,
  // and anything there other than a colon is refused.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad address");
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("bad address");
      a.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) a.port = authority.substr(colon + 1);
  }
  // Also covers a trailing colon with nothing after it.
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  if (a.host.empty()) return fail("bad address");
  return a;
}

// The relay address to dial: wss only, but plain ws to a loopback host (tests on this machine).
Result<Address> relayAddress(std::string_view base, std::string_view install) {
  auto a = splitURL(base);
  if (!a) return fail("relay address must use wss://");
  if (!a->tls && !http::isLoopbackHost(a->host)) return fail("relay address must use wss://");
  // A path in the base address stays in front: /x becomes /x/v1/host?install= and the escaped id.
  a->target += "/v1/host?install=" + queryEscape(install);
  return a;
}

}  // namespace

Json toJson(const Device& d) {
  Json j = {{"id", d.ID},         {"name", d.Name},       {"pub", d.Pub},
            {"tokenHash", d.TokenHash}, {"created", d.Created}, {"lastSeen", d.LastSeen}};
  // Written only for account devices; devicesFromJson reads the absent fields back as empty, so
  // the round trip holds.
  if (!d.Acct.empty()) j["acct"] = d.Acct;
  if (!d.Email.empty()) j["email"] = d.Email;
  return j;
}

std::vector<Device> devicesFromJson(const Json& j) {
  std::vector<Device> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    // One entry that is not an object discards the whole list, not just itself, while missing
    // fields inside an object become empty or 0.
    if (!e.is_object()) return {};
    out.push_back({str(e, "id"), str(e, "name"), str(e, "pub"), str(e, "tokenHash"),
                   num(e, "created"), num(e, "lastSeen"), str(e, "acct"), str(e, "email")});
  }
  return out;
}

Json devicesToJson(const std::vector<Device>& list) {
  Json out = Json::array();
  for (const auto& d : list) out.push_back(toJson(d));
  return out;
}

// The phone's public key is left out of what the event listeners get.
Json toJson(const PairRequest& r) {
  return {{"reqId", r.reqId}, {"name", r.name}, {"match", r.match}, {"exp", r.exp}};
}
Json toJson(const LinkRequest& r) {
  return {{"reqId", r.reqId}, {"account", r.account}, {"email", r.email},
          {"match", r.match}, {"exp", r.exp}};
}

// One connection: its own I/O context, run by the loop's thread for the length of the session.
// Writes and closes from other threads are posted to it, so the stream is only ever touched on
// that thread.
struct Host::Conn {
  asio::io_context ioc;
  bool alive = true;     // on the I/O thread only
  bool writing = false;  // a write is under way (on the I/O thread only)
  // Set by the running session and cleared when it ends, because both functions refer to its
  // socket. Test them for null on the I/O thread before calling.
  std::function<void(std::shared_ptr<std::string>, std::function<void(beast::error_code)>)> write;
  std::function<void()> close;
  std::atomic<int64_t> readDeadline{0};  // monotonic nanoseconds

  // Callable from any thread. It returns before the close happens, and does nothing if the session
  // has not set close yet or has already ended.
  void postClose() {
    asio::post(ioc, [this] {
      if (close) close();
    });
  }
};

template <class T>
void Host::Slot<T>::arm() {
  std::lock_guard lock(mu);
  armed = true;
}
// Takes the first answer after arming and refuses others while that one is still held, so a
// repeated reply cannot overwrite what the waiter is about to read.
template <class T>
bool Host::Slot<T>::offer(T v) {
  std::lock_guard lock(mu);
  if (!armed || value) return false;
  value = std::move(v);
  cv.notify_all();
  return true;
}
template <class T>
std::optional<T> Host::Slot<T>::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  // The predicate is checked before sleeping, so an answer that came in before the wait began is
  // returned at once.
  if (!cv.wait_for(lock, d, [&] { return value.has_value(); })) return std::nullopt;
  auto v = std::move(value);
  // A moved-from optional still counts as holding a value; without the reset, offer would go on
  // refusing.
  value.reset();
  return v;
}
// The members are defined in this source file but used from pairing.cpp too, so both
// instantiations have to be emitted here for the link to succeed.
template struct Host::Slot<Host::PairCode>;
template struct Host::Slot<Host::EnrollReply>;

// The constructor is private and shared_from_this needs a shared owner, so this is the way to make
// a Host.
std::shared_ptr<Host> Host::create(HostOptions options) {
  return std::shared_ptr<Host>(new Host(std::move(options)));
}
Host::Host(HostOptions options) : o_(std::move(options)) {}
Host::~Host() = default;

int64_t Host::nowUnix() { return unixSeconds(o_.clock->now()); }

void Host::Start() {
  std::lock_guard lock(mu_);
  // A second Start while running does nothing; Stop empties cancel_, which lets a later Start
  // spawn a new loop.
  if (cancel_) return;
  cancel_.emplace();
  spawn([self = shared_from_this(), st = cancel_->get_token()] { self->loop(st); });
}

void Host::spawn(std::function<void()> fn) {
  if (o_.spawn) o_.spawn(std::move(fn));
  else std::thread(std::move(fn)).detach();
}

void Host::Stop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    // The session's stop callback runs inside this call, with mu_ held. It must therefore only
    // post the close and never take mu_.
    if (cancel_) cancel_->request_stop();
    cancel_.reset();
    c = conn_;
  }
  if (c) c->postClose();
}

HostStatus Host::status() {
  std::lock_guard lock(mu_);
  return {connected_, lastErr_};
}

// Only drops the current connection. The loop then dials again after its usual wait, which is 1 s
// if the connection had lasted over 60 s. While still dialling there is no conn_ and nothing
// happens.
void Host::Reconnect() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (c) c->postClose();
}

// Waits 1, 2, 4, 8, 16, 32 and then 64 s between failed sessions; the doubling stops once w is 60
// s or more. A session that lasted over a minute starts the series again, and a retry set by the
// session replaces the wait for that round.
void Host::loop(std::stop_token stop) {
  auto w = std::chrono::seconds(1);
  while (!stop.stop_requested()) {
    auto started = o_.clock->monotonic();
    std::chrono::seconds retry{0};
    Error end = session(stop, retry);
    if (stop.stop_requested()) break;
    setState(false, end.message);
    if (o_.clock->monotonic() - started > 60s) w = 1s;
    if (!o_.sleeper->sleepFor(retry.count() > 0 ? retry : w, stop)) break;
    if (w < 60s) w *= 2;
  }
  setState(false, "");
}

namespace {

// Drops the connection without a WebSocket close frame. Cancelling the resolver and shutting the
// socket down makes a pending resolve, read or write finish with an error, which is how the
// coroutine gets to its end.
template <class Stream>
void closeStream(Stream& s, tcp::resolver& r) {
  beast::error_code ec;
  r.cancel();
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
  // Closes the socket and cancels the stream's handshake timer, which would keep the I/O
  // context running.
  beast::get_lowest_layer(s).close();
}

}  // namespace

// Runs one connection from dial to drop on the calling thread and returns why it ended. A non-zero
// retry asks the loop for that wait instead of its back-off.
Error Host::session(std::stop_token stop, std::chrono::seconds& retry) {
  auto addr = relayAddress(o_.RelayURL, o_.InstallID);
  if (!addr) return addr.error();
  auto proxy = proxyFor(addr->host, addr->port, addr->tls);
  if (!proxy) return proxy.error();
  // Shared because the keeper thread and senders may still hold it after the session has returned.
  auto c = std::make_shared<Conn>();
  std::stop_callback onStop(stop, [c] { c->postClose(); });
  // Stays the answer for early returns such as a failed resolve, connect or TLS handshake; later
  // stages put a more exact text in its place.
  Error result(kUnreachable);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (addr->tls) {
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::error_code ec;
    // A given CA file replaces the system's store rather than adding to it.
    if (!o_.caFile.empty()) tls.load_verify_file(o_.caFile, ec);
    else tls.set_default_verify_paths(ec);
    if (ec) return Error(kUnreachable);
  }

  // Generic over the plain and the TLS stream. Its captured references stay valid because session
  // blocks in runOn until the coroutine has finished.
  auto run = [&](auto& socket) -> asio::awaitable<void> {
    tcp::resolver resolver(c->ioc);
    c->close = [&] { closeStream(socket, resolver); };
    // Runs on every way out of the coroutine. It closes first and then clears the functions, since
    // they refer to the resolver and socket that are about to go.
    struct Forget {
      Conn& c;
      ~Forget() {
        if (c.close) c.close();
        c.alive = false;
        c.close = nullptr;
        c.write = nullptr;
      }
    } forget{*c};
    // A stop requested before close was set found nothing to close, so it has to be noticed here.
    if (stop.stop_requested()) co_return;
    auto& tcpStream = beast::get_lowest_layer(socket);
    tcpStream.expires_after(o_.timings.handshake);
    // With a proxy only the proxy's name is resolved here; the relay's name goes to it in the
    // CONNECT request, and TLS then runs through the tunnel with the relay itself.
    const auto dial = *proxy ? std::pair{(*proxy)->host, (*proxy)->port}
                              : std::pair{addr->host, addr->port};
    auto [rec, endpoints] = co_await resolver.async_resolve(dial.first, dial.second,
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec || stop.stop_requested()) co_return;
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec || stop.stop_requested()) co_return;
    std::string hostPort = addr->host.find(':') != std::string::npos
                               ? "[" + addr->host + "]:" + addr->port
                               : addr->host + ":" + addr->port;
    if (*proxy) {
      beast::http::request<beast::http::empty_body> req(beast::http::verb::connect, hostPort, 11);
      req.set(beast::http::field::host, hostPort);
      auto [wec, wn] = co_await beast::http::async_write(tcpStream, req,
                                                         asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      beast::flat_buffer pbuf;
      beast::http::response_parser<beast::http::empty_body> parser;
      // A successful CONNECT reply has no body; what follows the header is the tunnel, so the
      // parser must not wait for more.
      parser.skip(true);
      auto [pec, pn] = co_await beast::http::async_read_header(tcpStream, pbuf, parser,
                                                               asio::as_tuple(asio::use_awaitable));
      if (pec || parser.get().result_int() != 200) co_return;
    }
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(socket)>,
                                  ws::stream<beast::tcp_stream>>) {
      SSL* ssl = socket.next_layer().native_handle();
      SSL_set_tlsext_host_name(ssl, addr->host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // An IP literal is checked against the certificate's IP entries; when the text does not
      // parse as one, it is checked as a DNS name. Checking the chain alone would accept a valid
      // certificate issued for some other host.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, addr->host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, addr->host.c_str(), 0);
      auto [hec] = co_await socket.next_layer().async_handshake(
          asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
    }
    // Limits the opening handshake only. Idle timeout and built-in pings are off because the
    // keeper below does that work.
    ws::stream_base::timeout t{o_.timings.handshake, ws::stream_base::none(), false};
    socket.set_option(t);
    // The reader enforces kMaxMessage itself, by skipping.
    socket.read_message_max(0);
    socket.set_option(ws::stream_base::decorator(
        [](ws::request_type& r) { r.set(beast::http::field::user_agent, "Mavol"); }));
    ws::response_type res;
    std::string hostHeader = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]"
                                                                        : addr->host;
    // The Host header carries the port only when it is not the scheme's default: 443 is left out
    // for TLS, 8443 is kept.
    if ((addr->tls && addr->port != "443") || (!addr->tls && addr->port != "80"))
      hostHeader += ":" + addr->port;
    auto [wsec] = co_await socket.async_handshake(res, hostHeader, addr->target,
                                                  asio::as_tuple(asio::use_awaitable));
    if (wsec) {
      if (res.result_int() != 0)
        result = Error(fmt::format("relay unavailable (HTTP {})", res.result_int()));
      co_return;
    }
    // Otherwise the deadline set before dialling would go on to cut the long-lived reads.
    tcpStream.expires_never();
    socket.text(true);

    c->write = [&](std::shared_ptr<std::string> text, std::function<void(beast::error_code)> done) {
      // A write left behind by a timed-out sender may still be under way.
      if (!c->alive || c->writing) return done(asio::error::not_connected);
      c->writing = true;
      // Capturing text and c keeps the buffer and the connection alive until the write completes,
      // even if the sender has given up.
      socket.async_write(asio::buffer(*text), [c, text, done](beast::error_code ec, size_t) {
        c->writing = false;
        done(ec);
      });
    };
    result = Error("connection to the relay dropped");
    std::vector<Device> list;
    // Written directly, since send would block this very thread. conn_ is published only after it
    // succeeds, so no other frame can get in ahead of the hello.
    Json hello = {{"type", "hello"},        {"install", o_.InstallID},
                  {"secret", o_.Secret},    {"devices", relayDevices()},
                  {"hostPub", hostPub()},   {"hostName", o_.B->HostName()}};
    auto [hwec, hwn] = co_await socket.async_write(asio::buffer(dumpJson(hello)),
                                                   asio::as_tuple(asio::use_awaitable));
    if (hwec) {
      result = Error(hwec.message());
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      conn_ = c;
    }
    // Pings every 30 s and the 90 s read deadline, on the injectable clock.
    auto setDeadline = [&] {
      // Stored as a plain count so that it fits an atomic: the reader writes it here and the
      // keeper reads it on its own thread.
      c->readDeadline = (o_.clock->monotonic() + kReadDeadline).time_since_epoch().count();
    };
    setDeadline();
    std::stop_source keeperStop;
    // Sleeps until the next ping or the deadline, whichever is sooner, then looks again, as the
    // reader may have moved the deadline meanwhile. If the last piece came 10 s after the start,
    // pings go out at about 30, 60 and 90 s and the connection is closed at 100 s.
    spawn([self = shared_from_this(), c, ks = keeperStop.get_token()] {
      auto nextPing = self->o_.clock->monotonic() + kPing;
      while (!ks.stop_requested()) {
        auto now = self->o_.clock->monotonic();
        auto deadline = MonoTime(MonoTime::duration(c->readDeadline.load()));
        if (now >= deadline) {
          c->postClose();
          return;
        }
        if (now >= nextPing) {
          (void)self->send(Json{{"type", "ping"}});
          nextPing = now + kPing;
          // The send may have blocked for as long as the write timeout, so the clock is read again
          // before the deadline is judged.
          continue;
        }
        if (!self->o_.sleeper->sleepFor(std::min(nextPing, deadline) - now, ks)) return;
      }
    });
    // A message is read in pieces, so one over the limit is skipped without being held and the
    // connection goes on.
    beast::flat_buffer buf;
    std::string text;
    bool tooLong = false;
    for (;;) {
      setDeadline();
      auto [rdec, n] =
          co_await socket.async_read_some(buf, kReadPiece, asio::as_tuple(asio::use_awaitable));
      if (rdec) {
        // On this close code the relay's own reason becomes the shown error and the next attempt
        // waits 30 minutes; any other end keeps "dropped" and the normal back-off.
        if (rdec == ws::error::closed && socket.reason().code == 4003) {
          result = Error(std::string(socket.reason().reason.c_str()));
          retry = std::chrono::duration_cast<std::chrono::seconds>(kDeniedWait);
        }
        break;
      }
      // Sixteen full pieces of 64 KiB are exactly 1 MiB and still fit; one byte more marks the
      // message as too long.
      if (!tooLong && text.size() + buf.size() > kMaxMessage) {
        tooLong = true;
        // Swapping frees the memory, where clear would keep the capacity.
        std::string().swap(text);
      }
      if (!tooLong) text += beast::buffers_to_string(buf.data());
      // Consumed even when skipping, or the buffer would grow with the message being thrown away.
      buf.consume(buf.size());
      if (!socket.is_message_done()) continue;
      if (!tooLong) dispatch(text);
      text.clear();
      tooLong = false;
    }
    c->alive = false;
    {
      std::lock_guard lock(mu_);
      // The comparison makes sure that only this session's own connection is taken down.
      if (conn_ == c) conn_.reset();
    }
    // Wakes the keeper from its sleep, so it does not linger until the next ping.
    keeperStop.request_stop();
    closeStream(socket, resolver);
  };

  auto runOn = [&](auto& socket) {
    // The stream's own timers would keep the context running past the session's end.
    asio::co_spawn(c->ioc, run(socket), [c](std::exception_ptr) { c->ioc.stop(); });
    c->ioc.run();
    // Writes posted while the session ended find it gone and fail at once.
    c->alive = false;
    {
      std::lock_guard lock(mu_);
      if (conn_ == c) conn_.reset();
    }
    // The completion handler stopped the context, and poll would return at once without this
    // restart.
    c->ioc.restart();
    c->ioc.poll();
  };
  if (addr->tls) {
    ws::stream<beast::ssl_stream<beast::tcp_stream>> socket(c->ioc, tls);
    runOn(socket);
  } else {
    ws::stream<beast::tcp_stream> socket(c->ioc);
    runOn(socket);
  }
  return result;
}

// Blocks until the frame is written, fails or times out. Never call it on the connection's thread:
// the posted work could not run and the wait would end in a timeout.
Status Host::send(const Json& value, std::function<void()> onWrite) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (!c) return fail("not connected to the relay");
  // One sender at a time, because the WebSocket stream allows a single write in progress.
  std::lock_guard wlock(wmu_);
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto future = done->get_future();
  auto text = std::make_shared<std::string>(dumpJson(value));
  asio::post(c->ioc, [c, done, text, onWrite = std::move(onWrite)] {
    if (!c->write) return done->set_value(asio::error::not_connected);
    if (onWrite) onWrite();
    c->write(text, [done](beast::error_code ec) { done->set_value(ec); });
  });
  if (future.wait_for(o_.timings.write) != std::future_status::ready) {
    // The stuck write would make every later one fail, so the connection is given up and the loop
    // dials anew.
    c->postClose();
    return fail("write to the relay timed out");
  }
  beast::error_code ec;
  try {
    ec = future.get();
  } catch (const std::future_error&) {
    ec = asio::error::not_connected;
  }
  if (ec) return fail("not connected to the relay");
  return ok();
}

void Host::setState(bool connected, const std::string& error) {
  {
    std::lock_guard lock(mu_);
    connected_ = connected;
    lastErr_ = error;
  }
  // Raised after mu_ is released, so a backend that calls status() from its handler does not
  // deadlock.
  o_.B->Event("remote:status", {{"connected", connected}, {"error", error}});
}

Json Host::relayDevices() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [id, d] : devices_) {
    // Account devices go out with their account id in place of a token hash, as they are stored
    // without one.
    if (!d.Acct.empty()) out.push_back({{"id", d.ID}, {"acct", d.Acct}, {"name", d.Name}});
    else out.push_back({{"id", d.ID}, {"tokenHash", d.TokenHash}, {"name", d.Name}});
  }
  return out;
}

// Call it without mu_, which it takes itself. A failed send is ignored: the next connection's
// hello carries the full list, and the list is saved either way.
void Host::pushDevices() {
  (void)send(Json{{"type", "devices"}, {"devices", relayDevices()}});
  auto list = Devices();
  o_.B->SaveDevices(list);
  o_.B->Event("remote:devices", devicesToJson(list));
}

void Host::SetDevices(const std::vector<Device>& list) {
  std::lock_guard lock(mu_);
  devices_.clear();
  // Cached keys were derived from the old entries' public keys and could be wrong for the new
  // ones.
  keys_.clear();
  for (const auto& d : list) devices_[d.ID] = d;
}

std::vector<Device> Host::devicesLocked() {
  std::vector<Device> out;
  for (const auto& [id, d] : devices_) out.push_back(d);
  // Newest first; entries created in the same second stay in id order, since the map yields them
  // so and the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return a.Created > b.Created; });
  return out;
}

std::vector<Device> Host::Devices() {
  std::lock_guard lock(mu_);
  return devicesLocked();
}

bool Host::Revoke(const std::string& id) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    name = it->second.Name;
    devices_.erase(it);
    // The cached key goes together with the device, so the two maps stay in step.
    keys_.erase(id);
  }
  pushDevices();
  log("Remote access: revoked \"" + name + "\"");
  return true;
}

void Host::RevokeAll() {
  size_t n;
  {
    std::lock_guard lock(mu_);
    n = devices_.size();
    devices_.clear();
    keys_.clear();
  }
  pushDevices();
  if (n > 0) log(fmt::format("Remote access: revoked all {} phone(s)", n));
}

void Host::Push() { (void)send(Json{{"type", "push"}}); }

// Returns copies, so the caller can go on without the lock. The key is derived on first use and
// then kept until the device is removed or the list replaced.
std::optional<std::pair<Device, std::string>> Host::deviceKey(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  if (auto k = keys_.find(id); k != keys_.end()) return std::pair{it->second, k->second};
  auto key = DeriveKey(o_.Key, it->second.Pub, o_.InstallID);
  if (!key) return std::nullopt;
  keys_[id] = *key;
  return std::pair{it->second, *key};
}

// Runs on the reader's thread, so a slow branch holds up every later message and the read
// deadline. Text that is not a JSON object, or has an unknown type, is dropped silently.
void Host::dispatch(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  std::string type = str(m, "type");
  if (type == "welcome") {
    // The status turns to connected only on the relay's welcome, not when the handshake succeeds.
    setState(true, "");
  } else if (type == "msg") {
    enqueue(str(m, "from"), str(m, "box"));
  } else if (type == "pair_code" || type == "link_code") {
    std::shared_ptr<Slot<PairCode>> slot;
    {
      std::lock_guard lock(mu_);
      slot = type == "pair_code" ? codeCh_ : linkCh_;
    }
    // Offered outside mu_, using a copy of the pointer that keeps the slot alive if its waiter
    // leaves.
    if (slot) slot->offer({str(m, "code"), str(m, "error"), num(m, "exp")});
  } else if (type == "enroll_ok" || type == "enroll_error") {
    std::shared_ptr<Slot<EnrollReply>> slot;
    {
      std::lock_guard lock(mu_);
      slot = enrollCh_;
    }
    if (slot)
      slot->offer({type == "enroll_ok", str(m, "account"), str(m, "email"), str(m, "error")});
  } else if (type == "pair_req") {
    onPairRequest(m);
  } else if (type == "link_req") {
    onLinkRequest(m);
  } else if (type == "acct_removed") {
    // It sends to the relay, which the reader must never wait for.
    spawn([self = shared_from_this(), account = str(m, "account")] {
      self->removeAccount(account, "removed from the account on the web");
    });
  }
}

}  // namespace mavol::remote
