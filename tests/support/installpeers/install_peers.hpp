#pragma once
// Test peers of the game-file installers: a certificate authority made at test time with its
// loopback server certificate, an HTTPS stand-in that records what it was asked, archives
// written by libarchive, and a fake steamcmd.sh scripted by files beside it.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/http_stand_in.hpp"
#include "support/scoped_env.hpp"

namespace mavol::testing {

// A CA and a certificate for IP 127.0.0.1 / DNS localhost signed by it.
struct TestCA {
  std::filesystem::path caCert, serverCert, serverKey;
};
TestCA makeTestCA(const std::filesystem::path& dir);

// What the stand-in saw of one request.
struct SeenRequest {
  std::string method, path, version;
  httplib::Headers headers;
};

// An HTTPS server on 127.0.0.1 with a certificate of a TestCA. Handlers by exact path; an
// unknown path answers 404.
class HttpsStandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit HttpsStandIn(const TestCA& ca);
  ~HttpsStandIn();

  void on(const std::string& path, Handler h);
  // A fixed 200 answer.
  void serve(const std::string& path, std::string body, std::string type = "application/octet-stream");
  // https://127.0.0.1:<port>
  std::string base() const;
  std::vector<SeenRequest> seen();
  int count(const std::string& path);

 private:
  StandIn<httplib::SSLServer> server_;
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
};

// One archive entry.
struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string name;
  std::string content;  // File
  unsigned mode = 0644;
  std::string target;  // Symlink, Hardlink
};
void writeTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);
void writeZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// The fake SteamCMD launcher. Each run appends its arguments to "fake-argv.log" (one line per
// run, arguments separated by \x1f) and sources "fake-run-<n>.sh" (n counts the runs from 1) or
// else "fake-run.sh" from the same folder, whose exit status it takes.
std::string fakeSteamCMDScript();
void installFakeSteamCMD(const std::string& dir);
// Scripts run n (0 = every run without a script of its own).
void scriptRun(const std::string& dir, int n, const std::string& bash);
// The arguments of each run so far.
std::vector<std::vector<std::string>> loggedRuns(const std::string& dir);

}  // namespace mavol::testing
