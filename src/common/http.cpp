/*
 * Carries out blocking HTTP requests through libcurl and judges whether an address is loopback or
 * local. A request is checked first, its URL parsed once into the handle that libcurl later dials
 * from, and its headers and body prepared before the transfer starts. While curl_easy_perform
 * runs, the callbacks take the body from an Upload and put the answer into a Transfer. They can
 * only tell libcurl to stop, so they leave the reason in those two objects, and send reads it
 * afterwards. A 200 answer to be saved goes to a part file that is synced, verified and renamed;
 * other bodies stay in memory up to the request's limit.
 */
#include "common/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace mavol::http {

namespace {

// Answers keep at most this much of their header block.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// h is null when memory runs out, so both users test it before they parse; the cleanup accepts
// null.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// Holds text that curl_url_get allocates, which must go back through curl_free. A string never
// filled stays null, which curl_free accepts.
struct CurlString {
  char* s = nullptr;
  ~CurlString() { curl_free(s); }
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // libcurl copies the line, so a temporary string will do. On failure it returns null and
    // leaves the old list intact, which is why list changes only after the test.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Owns a descriptor; reset may be called again, since it leaves -1 behind.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// libcurl's texts start with a capital and may end in a period; ours don't.
std::string tidy(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  std::string out(text);
  // The second letter must be lower case, so "Couldn't connect" becomes "couldn't connect" while
  // "SSL connect error" keeps its capitals.
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// Stands in when the status line brought no phrase, as with HTTP/2. A status not listed gives an
// empty text, and statusText then shows the number alone.
std::string_view standardReason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length is spelled out because a view made from the literal alone would end before the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The result points into s, so onHeader copies it before libcurl reuses its buffer.
std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The request body, from memory or a file, for libcurl's read and seek callbacks.
struct Upload {
  std::string_view data;
  int fd = -1;
  // The position for both sources: onRead moves it on and onSeek sets it back.
  uint64_t offset = 0;
  // errno of a failed pread, kept for send because libcurl learns only that the read was aborted.
  int err = 0;
};

size_t onRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t room = size * nitems;
  if (up->fd < 0) {
    // onSeek refuses positions past the end, so the subtraction can't wrap. A body of 10 bytes
    // read with room for 4 gives 4, 4, 2 and then 0, which tells libcurl that the body has ended.
    size_t n = std::min(room, up->data.size() - static_cast<size_t>(up->offset));
    std::memcpy(buf, up->data.data() + up->offset, n);
    up->offset += n;
    return n;
  }
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position out of it, so a rewind is
    // only a change of offset.
    ssize_t n = ::pread(up->fd, buf, room, static_cast<off_t>(up->offset));
    if (n >= 0) {
      up->offset += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      up->err = errno;
      return CURL_READFUNC_ABORT;
    }
  }
}

// libcurl calls this to send the body again from an earlier point, after a redirect that keeps the
// method, say.
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  // An offset equal to the size is allowed: the next read then returns 0.
  if (up->fd < 0 && static_cast<size_t>(offset) > up->data.size()) return CURL_SEEKFUNC_FAIL;
  up->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The state of one transfer, shared by the callbacks and finishSave. It refers to the request,
// which must outlive it. Its destructor closes the part file but does not remove it, so failing
// paths have to call discardPart.
struct Transfer {
  const Request& req;
  CURL* curl;
  Response resp;
  // Counts on through redirects and interim answers: onHeader clears the headers at a new status
  // line but not this sum.
  size_t headerBytes = 0;
  // Saving a 200 answer.
  std::string partPath;
  Fd part;
  // True while partPath names a file made here that has not yet been renamed to its final name.
  bool partOpened = false;
  dev_t partDev = 0;
  ino_t partIno = 0;
  uint64_t saved = 0;
  // Why a callback stopped the transfer, when it did.
  bool tooLarge = false;
  bool headersTooLarge = false;
  std::optional<Error> fileError;

  Transfer(const Request& r, CURL* c) : req(r), curl(c) {}

  // Asks for the status afresh with each piece of body, since redirects may bring several answers.
  // A 404 or 206 is not saved, even with saveTo set; its body goes to memory.
  bool savingNow() const {
    if (req.saveTo.empty()) return false;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }

  // -1 when the server gave no length, as with a chunked answer; the progress callback is handed
  // that value too.
  int64_t announcedSize() const {
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
    return len < 0 ? -1 : static_cast<int64_t>(len);
  }

  // A part file of its own, under a fresh name: nothing that stands in the folder (a link, a
  // directory, another download's part) is opened, followed or truncated.
  bool openPart() {
    const std::string base = req.saveTo.string();
    for (int attempt = 0;; ++attempt) {
      // The part lies beside its target, as in "data.bin.0000a3f1.part", so the final rename stays
      // within one folder.
      partPath = fmt::format("{}.{:08x}.part", base, arc4random());
      part.fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (part.fd >= 0) break;
      // Only a name already taken is worth another try. Attempts 0 to 16 make 17 names at most;
      // other errors end the loop at once.
      if (errno != EEXIST || attempt == 16) {
        fileError = Error(files::errnoText("create", partPath, errno));
        return false;
      }
    }
    struct stat st {};
    // The identity must be known before partOpened is set, as discardPart compares against it.
    // When fstat fails the file is therefore unlinked here directly.
    if (::fstat(part.fd, &st) != 0) {
      fileError = Error(files::errnoText("stat", partPath, errno));
      part.reset();
      ::unlink(partPath.c_str());
      return false;
    }
    partDev = st.st_dev;
    partIno = st.st_ino;
    partOpened = true;
    return true;
  }

  // Removes the part file only while its name still holds the file this transfer created.
  void discardPart() {
    // May be called when no part was opened, or twice: without partOpened it only closes. lstat
    // looks at the name itself, so a link put there does not pass for the part.
    part.reset();
    struct stat st {};
    if (partOpened && ::lstat(partPath.c_str(), &st) == 0 && st.st_dev == partDev && st.st_ino == partIno)
      ::unlink(partPath.c_str());
    partOpened = false;
  }
};

// libcurl hands over one whole header line per call. Returning fewer bytes than it passed makes it
// end the transfer with a write error.
size_t onHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  std::string_view line(buf, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): only the last one is reported.
    t->resp.headers.clear();
    t->resp.body.clear();
    t->resp.truncated = false;
    t->resp.received = 0;
    t->resp.reason.clear();
    // The phrase follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8 and 12,
    // leaving "Not Found". "HTTP/2 200 " leaves nothing, and send fills the phrase in.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(trimHeaderSpace(line.substr(sp2 + 1)));
    }
    return n;
  }
  // A line starting with white space continues the value before it: "X-A: one" followed by "  two"
  // gives "one two". With no header yet there is nothing to extend, and back() on an empty vector
  // would be undefined.
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.empty()) {
    std::string_view more = trimHeaderSpace(line);
    if (!more.empty()) {
      t->resp.headers.back().value += ' ';
      t->resp.headers.back().value += more;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line that ends the block
  // Splitting at the first colon keeps later ones in the value: "X-Peer: a:80" gives "a:80".
  t->resp.headers.push_back(
      {std::string(trimHeaderSpace(line.substr(0, colon))), std::string(trimHeaderSpace(line.substr(colon + 1)))});
  return n;
}

// As in onHeader, a return of 0 for a non-empty piece stops the transfer; the flag or error set
// just before says why.
size_t onWrite(char* buf, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (t->savingNow()) {
    int64_t total = t->announcedSize();
    if (!t->partOpened) {
      // An announced size over the limit is refused before a file is made. The check on saved
      // below is still needed, since the length may be unknown.
      if (total > 0 && static_cast<uint64_t>(total) > t->req.maxSaved) {
        t->tooLarge = true;
        return 0;
      }
      if (!t->openPart()) return 0;
    }
    if (t->saved + n > t->req.maxSaved) {
      t->tooLarge = true;
      return 0;
    }
    // write may take only part of the buffer, so the loop goes on from off until the whole piece
    // is stored.
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(t->part.fd, buf + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->fileError = Error(files::errnoText("write", t->partPath, errno));
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    t->saved += n;
    t->resp.received = t->saved;
    // The callbacks run after the write and the count, so they hear only of bytes already in the
    // part file.
    if (t->req.chunk) t->req.chunk(std::string_view(buf, n));
    if (t->req.progress) t->req.progress(t->saved, total);
    return n;
  }
  // The body never grows past maxBody, so this can't wrap. With maxBody 10 and 8 bytes held, a
  // piece of 5 adds 2 and sets truncated. A body that exactly fills the room is not marked as cut.
  size_t room = t->req.maxBody - t->resp.body.size();
  if (n > room) {
    t->resp.body.append(buf, room);
    t->resp.received += room;
    t->resp.truncated = true;
    return 0;  // enough: stop the transfer
  }
  t->resp.body.append(buf, n);
  t->resp.received += n;
  return n;
}

// libcurl calls this also while no data moves, so a stop request is noticed during a stall. A
// non-zero return ends the transfer as CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->req.stop.stop_requested() ? 1 : 0;
}

struct Easy {
  CURL* h = nullptr;
  Easy() {
    // The library must be set up before the first handle is made.
    globalInit();
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

std::string methodName(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// Finishes a saved body: on disk before it takes its final name.
Status finishSave(Transfer& t) {
  // A 200 without a body never reaches onWrite, so the empty part is made here and saveTo still
  // gets a file. openPart sets fileError whenever it returns false, so it can be dereferenced.
  if (!t.partOpened && !t.openPart()) return fail(*t.fileError);
  if (::fsync(t.part.fd) != 0) {
    Error e(files::errnoText("sync", t.partPath, errno));
    t.discardPart();
    return fail(e);
  }
  // The descriptor leaves part before the close, so that discardPart can't close it again after a
  // failure; by then its number may belong to another open file. close itself can report a late
  // write error.
  int fd = t.part.fd;
  t.part.fd = -1;
  if (::close(fd) != 0) {
    Error e(files::errnoText("close", t.partPath, errno));
    t.discardPart();
    return fail(e);
  }
  // The verifier gets the path of a closed, complete file. When it refuses, the part is removed
  // and whatever stood at saveTo is untouched.
  if (t.req.verify) {
    if (auto v = t.req.verify(t.partPath); !v) {
      t.discardPart();
      return v;
    }
  }
  // rename replaces whatever name stands at saveTo (a link included) and never follows it.
  std::string dest = t.req.saveTo.string();
  if (::rename(t.partPath.c_str(), dest.c_str()) != 0) {
    Error e(files::errnoText("rename", t.partPath, errno));
    t.discardPart();
    return fail(e);
  }
  // The part's name is given up, so a later discardPart has nothing to remove.
  t.partOpened = false;
  return ok();
}

}  // namespace

void globalInit() {
  // Threads that arrive together wait until the one initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error curlError(int code, const char* errorBuffer) {
  auto rc = static_cast<CURLcode>(code);
  // The buffer holds the more specific text, but libcurl may leave it empty; then the general text
  // for the code serves.
  std::string text = (errorBuffer && *errorBuffer) ? std::string(errorBuffer) : curl_easy_strerror(rc);
  ErrorKind kind = ErrorKind::Generic;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Timeout;
  if (rc == CURLE_ABORTED_BY_CALLBACK) kind = ErrorKind::Cancelled;
  return Error(tidy(text), kind);
}

bool isLoopbackHost(std::string_view host) {
  // A URL writes an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (equalFoldAscii(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// Takes literal addresses only and looks no name up, so even "localhost" gives false here.
bool isLocalNetworkHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
  }
  in6_addr v6{};
  // Besides ::1, the masks accept fc00::/7 (0xFD & 0xFE is 0xFC) and fe80::/10, whose second byte
  // runs from 0x80 to 0xBF.
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0 || (v6.s6_addr[0] & 0xFE) == 0xFC ||
           (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80);
  return false;
}

bool isLoopbackUrl(std::string_view url) {
  globalInit();
  std::string u(url);
  // c_str() would end at a NUL, and only the front of the URL would be judged. Whatever can't be
  // parsed counts as not loopback.
  if (u.find('\0') != std::string::npos) return false;
  UrlHandle parsed;
  if (!parsed.h || curl_url_set(parsed.h, CURLUPART_URL, u.c_str(), 0) != CURLUE_OK) return false;
  CurlString host;
  if (curl_url_get(parsed.h, CURLUPART_HOST, &host.s, 0) != CURLUE_OK || !host.s) return false;
  return isLoopbackHost(host.s);
}

std::string Response::statusText() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Of headers with the same name the first one wins; names are compared without regard to case.
  for (const auto& h : headers)
    if (equalFoldAscii(h.name, name)) return h.value;
  return std::nullopt;
}

Result<Response> send(const Request& req) {
  if (req.stop.stop_requested()) return fail("request cancelled", ErrorKind::Cancelled);
  // To libcurl a zero means no overall limit, or its own default for connecting, so both must be
  // positive.
  if (req.connectTimeout.count() <= 0 || req.timeout.count() <= 0) return fail("invalid time-out");

  globalInit();
  // libcurl connects to exactly what this handle holds, so the host checked is the host dialled.
  UrlHandle url;
  if (!url.h) return fail("out of memory");
  if (req.url.find('\0') != std::string::npos) return fail("invalid URL");
  // With pathAsIs, dot segments such as "/a/../b" stay as written instead of being resolved.
  if (auto rc = curl_url_set(url.h, CURLUPART_URL, req.url.c_str(), req.pathAsIs ? CURLU_PATH_AS_IS : 0); rc != CURLUE_OK)
    return fail("invalid URL: " + tidy(curl_url_strerror(rc)));
  CurlString scheme, host;
  if (curl_url_get(url.h, CURLUPART_SCHEME, &scheme.s, 0) != CURLUE_OK) return fail("invalid URL");
  std::string sch = toLowerAscii(scheme.s);
  if (sch != "https" && sch != "http") return fail(fmt::format("unsupported URL scheme \"{}\"", sch));
  if (curl_url_get(url.h, CURLUPART_HOST, &host.s, 0) != CURLUE_OK) return fail("invalid URL: no host");
  bool loopback = isLoopbackHost(host.s);
  if (req.localNetwork && !isLocalNetworkHost(host.s))
    return fail(fmt::format("{} is not an address on the local network", host.s));
  // Plain http needs a loopback host or the localNetwork flag, whose address was checked just
  // above.
  if (sch == "http" && !loopback && !req.localNetwork)
    return fail("plain http is only allowed to a loopback address");

  SList headers;
  bool hasContentType = false;
  for (const auto& h : req.headers) {
    // A line break would begin another header line, a NUL would cut the line short at c_str(), and
    // a colon in the name would move the split between name and value.
    if (h.name.empty() || hasLineBreakOrNul(h.name) || hasLineBreakOrNul(h.value) ||
        h.name.find(':') != std::string::npos)
      return fail(fmt::format("invalid header \"{}\"", h.name));
    if (equalFoldAscii(h.name, "content-type")) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return fail("out of memory");
  }
  // No 100-continue round trip before a body.
  if (!headers.add("Expect:")) return fail("out of memory");

  bool hasBody = req.method == Method::Post || req.method == Method::Put;
  Upload upload;
  Fd bodyFd;
  uint64_t bodySize = 0;
  if (hasBody) {
    if (!req.bodyFile.empty()) {
      std::string path = req.bodyFile.string();
      bodyFd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (bodyFd.fd < 0) return fail(files::errnoText("open", path, errno));
      struct stat st {};
      if (::fstat(bodyFd.fd, &st) != 0) return fail(files::errnoText("stat", path, errno));
      upload.fd = bodyFd.fd;
      // The size found now is announced to libcurl before the file is read.
      bodySize = static_cast<uint64_t>(st.st_size);
    } else {
      // A view, not a copy: the request's body must stay unchanged until the transfer ends.
      upload.data = req.body;
      bodySize = req.body.size();
    }
    // libcurl would otherwise label a POST as a form.
    if (req.method == Method::Post && !hasContentType && !headers.add("Content-Type:")) return fail("out of memory");
  }

  // Declared after url, headers and bodyFd, so it is cleaned up before they are: libcurl keeps
  // pointers to the URL handle and the header list rather than copies.
  Easy easy;
  if (!easy.h) return fail("cannot start an HTTP request");
  CURL* h = easy.h;
  Transfer t(req, h);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Even a request that began as plain http to loopback may be redirected only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect would leave the local host that was checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.maxRedirects > 0 && !req.localNetwork ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(req.maxRedirects, 0)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caFile = req.caFile.string();
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // Without this a folder of system certificates could be consulted besides the given file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // A proxy from the environment must not see loopback or home-network traffic.
  if (loopback || req.localNetwork) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Otherwise a proxy's answer to CONNECT would reach onHeader and be taken for an answer of the
  // server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Keeps libcurl from using signals for its time-outs, which would not suit a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (req.http1Only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Mavol");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress is off by default, and onProgress, which carries cancellation, would never be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  switch (req.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The body comes through onRead, so libcurl can't know its length by itself; an empty body
      // is announced as 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
      break;
    case Method::Put:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
      break;
    case Method::Delete:
      // Replaces only the method's word, so the answer's body still arrives through onWrite.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (hasBody) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
  }

  // Blocks until the transfer ends; the callbacks run inside this call, on this thread, so t and
  // upload need no lock.
  CURLcode rc = curl_easy_perform(h);
  // A cut in-memory body is a complete answer for the caller.
  if (rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    t.discardPart();
    if (t.tooLarge) return fail(fmt::format("response larger than {} bytes", req.maxSaved));
    if (t.headersTooLarge) return fail("response headers too large");
    if (t.fileError) return fail(*t.fileError);
    // Tested before cancellation, because a failed body read also ends as
    // CURLE_ABORTED_BY_CALLBACK and would be reported as a cancelled request.
    if (upload.err) return fail(files::errnoText("read", req.bodyFile.string(), upload.err));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request cancelled", ErrorKind::Cancelled);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    // The first URL's scheme was accepted above, so this code after a redirect points to the
    // redirect's target.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)
      return fail(fmt::format("{} {}: redirect to a non-https address refused", methodName(req.method), host.s));
    return fail(http::curlError(rc, errbuf));
  }

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = code;
  if (t.resp.reason.empty()) t.resp.reason = std::string(standardReason(code));
  if (!req.saveTo.empty() && code == 200) {
    // A failed save fails the whole request, although the server answered 200.
    if (auto st = finishSave(t); !st) return fail(st.error());
    t.resp.received = t.saved;
  }
  // resp is a member of t, not a local variable, so without the move it would be copied.
  return std::move(t.resp);
}

}  // namespace mavol::http
