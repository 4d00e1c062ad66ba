#pragma once
// Runs node/smtp_peer.js (npm smtp-server) on 127.0.0.1 for one test and reads what it saw,
// one JSON record per closed connection.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/child_process.hpp"
#include "common/json.hpp"
#include "support/http_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {

class SmtpPeer {
 public:
  static constexpr const char* kUser = "mavol@example.org";
  static constexpr const char* kPass = "correct horse battery";

  SmtpPeer() {
    std::filesystem::path dir = std::filesystem::path(MAVOL_SOURCE_DIR) / "tests/notify/node";
    if (!std::filesystem::exists(dir / "node_modules/smtp-server"))
      throw std::runtime_error("tests/notify/node has no node_modules: run scripts/install-deps");
    cert_ = makeSelfSignedCert(tmp_.path());
    Json cfg = {{"cert", cert_.cert.string()}, {"key", cert_.key.string()}, {"user", kUser}, {"pass", kPass}};
    SpawnOptions opts;
    opts.executable = "node";
    opts.argv = {"node", (dir / "smtp_peer.js").string(), dumpJson(cfg)};
    opts.env = currentEnvironment();
    opts.pipeStderr = false;
    if (auto st = proc_.openPipes(opts); !st) throw std::runtime_error(st.error().message);
    if (auto st = proc_.start(opts); !st) throw std::runtime_error("node: " + st.error().message);
    auto ready = next(std::chrono::seconds(20));
    if (!ready || !ready->contains("ready")) throw std::runtime_error("SMTP peer did not start");
    tlsPort_ = (*ready)["ready"]["tls"].get<int>();
    plainPort_ = (*ready)["ready"]["plain"].get<int>();
  }

  ~SmtpPeer() {
    ::close(proc_.releaseStdin());  // the peer exits when its standard input closes
    proc_.killGroup(15);
    (void)proc_.wait();
  }

  int tlsPort() const { return tlsPort_; }
  int plainPort() const { return plainPort_; }
  const std::filesystem::path& caFile() const { return cert_.cert; }

  // The record of the next connection that closed.
  std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = parseJson(line);
        if (!j) return std::nullopt;
        return *j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{proc_.stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(proc_.stdoutFd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  TempDir tmp_;
  CertFiles cert_;
  ChildProcess proc_;
  std::string buf_;
  int tlsPort_ = 0, plainPort_ = 0;
};

}  // namespace mavol::testing
