/*
 * Builds what an installer test talks to: certificates made by the openssl program, an HTTPS
 * server using them, archives, and a scripted steamcmd.sh. The certificates come first, as the
 * server is constructed from their files. It records each request and looks up the path's handler
 * under one mutex, which the test's own calls take too. The fake launcher is steered and observed
 * through files in its folder: scripts go in, the argument log is read back.
 */
#include "support/installpeers/install_peers.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mavol::testing {

namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The temporary stream is closed at the end of the statement, so the file is complete before a
// following command reads it.
void writeText(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

TestCA makeTestCA(const std::filesystem::path& dir) {
  TestCA ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto caKey = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=MavolTestCA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " + q(caKey) + " -out " + q(ca.caCert));
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout " + q(ca.serverKey) + " -out " + q(csr));
  writeText(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                 "extendedKeyUsage=serverAuth\n");
  run("openssl x509 -req -in " + q(csr) + " -CA " + q(ca.caCert) + " -CAkey " + q(caKey) +
      " -CAcreateserial -days 2 -extfile " + q(ext) + " -out " + q(ca.serverCert));
  return ca;
}

HttpsStandIn::HttpsStandIn(const TestCA& ca)
    : server_(ca.serverCert.string().c_str(), ca.serverKey.string().c_str()) {
  // One catch-all route with a lookup per request lets on() add or replace paths while the server
  // runs.
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // Copied out so that it runs without the lock: a handler may wait, or call seen() or on(),
    // without blocking other requests or itself.
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.version, req.headers});
      if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
    }
    if (h) h(req, res);
    else res.status = 404;
  });
  server_.start();
}

// server_ is declared first and so destroyed last. Without this stop its threads could still use
// mu_, handlers_ and seen_ after those are gone.
HttpsStandIn::~HttpsStandIn() { server_.stop(); }

void HttpsStandIn::on(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(h);
}

void HttpsStandIn::serve(const std::string& path, std::string body, std::string type) {
  on(path, [body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, type);
  });
}

std::string HttpsStandIn::base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

std::vector<SeenRequest> HttpsStandIn::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

int HttpsStandIn::count(const std::string& path) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

namespace {

void writeArchive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        // A hard link only names its target here: no data is written for it, whatever content
        // holds.
        archive_entry_set_size(ae, 0);
        break;
    }
    archive_entry_set_perm(ae, e.mode);
    if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == ArchiveEntry::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes what ends the archive, such as the central directory of a zip, without which
  // readers can't list its entries.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

void writeTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  writeArchive(path, entries, false);
}
void writeZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  writeArchive(path, entries, true);
}

std::string fakeSteamCMDScript() {
  std::ifstream in(FAKE_STEAMCMD_SCRIPT, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " FAKE_STEAMCMD_SCRIPT);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void installFakeSteamCMD(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto p = std::filesystem::path(dir) / "steamcmd.sh";
  writeText(p, fakeSteamCMDScript());
  // A file made by a stream has no execute bit, so the launcher couldn't be started by its path
  // without this.
  std::filesystem::permissions(p, std::filesystem::perms(0755));
}

void scriptRun(const std::string& dir, int n, const std::string& bash) {
  // n = 0 gives fake-run.sh and n = 2 gives fake-run-2.sh; an earlier script of the same name is
  // replaced.
  writeText(std::filesystem::path(dir) / (n == 0 ? "fake-run.sh" : "fake-run-" + std::to_string(n) + ".sh"), bash);
}

std::vector<std::vector<std::string>> loggedRuns(const std::string& dir) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(std::filesystem::path(dir) / "fake-argv.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::stringstream ss(line);
    std::string part;
    bool first = true;
    while (std::getline(ss, part, '\x1f')) {
      // What stands before the first separator is dropped: the fields a, b, c give {b, c}.
      if (!first) args.push_back(part);
      first = false;
    }
    // A line without arguments still adds an empty list, so out[0] stays the first line, out[1]
    // the second. With no log file the result is empty.
    out.push_back(args);
  }
  return out;
}

}  // namespace mavol::testing
