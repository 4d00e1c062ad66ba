#pragma once
// The Node relay of tests/remote/node, started for one test, with its control channel.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/http.hpp"
#include "common/json.hpp"
#include "support/standins/peer_process.hpp"

namespace mavol::remote::testing {

class RelayPeer {
 public:
  // With cert and key files it serves wss (and its control channel over https).
  explicit RelayPeer(std::string cert = "", std::string key = "") {
    std::vector<std::string> argv = {"node",
                                     std::string(MAVOL_SOURCE_DIR) + "/tests/remote/node/relay.js"};
    if (!cert.empty()) argv.insert(argv.end(), {"--tls", cert, key});
    peer_ = std::make_unique<standins::BackgroundPeer>(argv);
    auto line = peer_->readLine();
    if (line) {
      Json j = parseJson(*line).value_or(Json::object());
      port_ = j.value("port", 0);
      control_ = j.value("control", 0);
      proxy_ = j.value("proxy", 0);
    }
    tls_ = !cert.empty();
  }
  int port() const { return port_; }
  int proxyPort() const { return proxy_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_);
  }

  Json ctl(Json command) {
    http::Request r;
    r.method = http::Method::Post;
    r.url = "http://127.0.0.1:" + std::to_string(control_) + "/ctl";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dumpJson(command);
    r.timeout = std::chrono::seconds(30);
    auto res = http::send(r);
    EXPECT_TRUE(res && res->status == 200)
        << (res ? res->body : res.error().message) << " for " << r.body;
    if (!res || res->status != 200) return Json::object();
    return parseJson(res->body).value_or(Json::object());
  }
  // The frames the host has sent so far.
  Json frames() { return ctl({{"cmd", "state"}})["frames"]; }
  Json waitFrame(const std::string& type, size_t from = 0) {
    return ctl({{"cmd", "waitFrame"}, {"type", type}, {"from", from}})["frame"];
  }
  void set(Json values) { ctl({{"cmd", "config"}, {"set", std::move(values)}}); }
  void send(Json frame) { ctl({{"cmd", "send"}, {"frame", std::move(frame)}}); }

 private:
  std::unique_ptr<standins::BackgroundPeer> peer_;
  int port_ = 0;
  int control_ = 0;
  int proxy_ = 0;
  bool tls_ = false;
};

}  // namespace mavol::remote::testing
