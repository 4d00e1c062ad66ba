#pragma once
// Loopback test helpers shared by the HTTP and notification suites: a cpp-httplib server on
// 127.0.0.1 with an ephemeral port, run on a thread of its own, and a throw-away self-signed
// certificate for 127.0.0.1 / localhost.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace mavol::testing {

struct CertFiles {
  std::filesystem::path cert, key;
};

// An EC key and a self-signed certificate valid for IP 127.0.0.1 and DNS localhost.
inline CertFiles makeSelfSignedCert(const std::filesystem::path& dir) {
  CertFiles f{dir / "cert.pem", dir / "key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
      " -keyout '" + f.key.string() + "' -out '" + f.cert.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return f;
}

// Register handlers on server(), then start(); the destructor stops it.
template <class Server = httplib::Server>
class StandIn {
 public:
  template <class... Args>
  explicit StandIn(Args&&... args) : server_(std::make_unique<Server>(std::forward<Args>(args)...)) {}
  ~StandIn() { stop(); }

  Server& server() { return *server_; }

  // Binds 127.0.0.1 on a free port; connections queue from here on.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stand-in cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Lets a handler hold its answer until the test (or the fixture's end) releases it.
class Gate {
 public:
  // Marks arrival, then waits for release or the limit.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [&] { return released_; });
  }
  bool waitArrived(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

}  // namespace mavol::testing
