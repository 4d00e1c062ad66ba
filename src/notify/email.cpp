#include "notify/email.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/http.hpp"
#include "common/utf8.hpp"

namespace mavol::notify {

namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Lone LF, lone CR and CRLF all become CRLF.
void appendCrlf(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
}

struct Source {
  std::string_view data;
  size_t offset = 0;
};

size_t onRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* src = static_cast<Source*>(userdata);
  size_t n = std::min(size * nitems, src->data.size() - src->offset);
  std::memcpy(buf, src->data.data() + src->offset, n);
  src->offset += n;
  return n;
}

// Keeps the server's last error reply (4xx or 5xx), whose words say more than libcurl's.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string_view in(data, size);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() >= 3 && (line[0] == '4' || line[0] == '5')) *static_cast<std::string*>(userdata) = line;
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}

struct Easy {
  CURL* h = nullptr;
  Easy() {
    http::globalInit();
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part =
        utf8::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::string> buildMessage(std::string_view sender, const std::vector<std::string>& recipients,
                                 std::string_view subject, std::string_view body) {
  // A line break would let the text add headers or recipients of its own.
  if (hasLineBreak(sender)) return fail("sender address must not contain line breaks");
  for (const auto& r : recipients)
    if (hasLineBreak(r)) return fail("recipient address must not contain line breaks");
  if (hasLineBreak(subject)) return fail("subject must not contain line breaks");

  std::string to;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i) to += ", ";
    to += recipients[i];
  }
  std::string msg = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n",
      sender, to, subject);
  appendCrlf(msg, body);
  return msg;
}

Status Email(std::string_view host, int port, std::string_view user, std::string_view password,
             std::string_view sender, std::string_view recipients, std::string_view subject,
             std::string_view body, const SmtpOptions& options) {
  if (utf8::trim(host).empty()) return fail("no SMTP host configured");
  std::vector<std::string> rcpts = splitList(recipients);
  if (rcpts.empty()) return fail("no email recipient configured");
  std::string from(sender.empty() ? user : sender);
  auto message = buildMessage(from, rcpts, subject, body);
  if (!message) return fail(message.error());

  if (port < 1 || port > 65535) return fail("invalid SMTP port");
  // The host goes into a URL: nothing in it may change what the URL says.
  if (host.find_first_of(std::string_view("/?#@\\ \t\r\n\0", 11)) != std::string_view::npos)
    return fail("invalid SMTP host");
  std::string h(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  http::globalInit();
  UrlHandle url;
  if (!url.h) return fail("out of memory");
  std::string text = fmt::format("smtp://{}:{}", h, port);
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail("invalid SMTP host");
  char* parsedHost = nullptr;
  if (curl_url_get(url.h, CURLUPART_HOST, &parsedHost, 0) != CURLUE_OK) return fail("invalid SMTP host");
  bool loopback = http::isLoopbackHost(parsedHost);
  curl_free(parsedHost);

  Easy easy;
  if (!easy.h) return fail("cannot start an SMTP session");
  CURL* c = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {};
  SList rcptList;
  for (const auto& r : rcpts)
    if (!rcptList.add(r)) return fail("out of memory");
  Source src{*message};
  std::string userName(user), pass(password), ca = options.caFile.string();
  bool authenticate = !user.empty();

  curl_easy_setopt(c, CURLOPT_CURLU, url.h);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // STARTTLS whenever offered; with credentials for a host off this machine, TLS or nothing.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   static_cast<long>(authenticate && !loopback ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, std::min(options.connectTimeout, options.timeout).count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options.timeout.count())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::string lastReply;
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &lastReply);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  if (authenticate) {
    curl_easy_setopt(c, CURLOPT_USERNAME, userName.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcptList.list);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &src);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return ok();
  if (rc == CURLE_USE_SSL_FAILED && authenticate)
    return fail("the SMTP server did not start TLS, and the password is sent only over an encrypted connection");
  Error err = http::curlError(rc, errbuf);
  if (!lastReply.empty()) err.message += ": " + utf8::sanitize(lastReply);
  return fail(err);
}

}  // namespace mavol::notify
