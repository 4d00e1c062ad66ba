#pragma once
// The program's one HTTP(S) client, on libcurl. Certificates are always verified, plain http
// reaches loopback addresses only, redirects are followed only to https, and every request has a
// time-out and a cap on what it keeps of the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mavol::http {

enum class Method { Get, Post, Put, Delete };

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Bytes of the saved body so far, and the announced size or -1 when none was announced.
using ProgressFunc = std::function<void(uint64_t done, int64_t total)>;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  // Request body of a POST or PUT. Without a Content-Type header none is sent.
  std::string body;
  // Instead of `body`: streamed from this file, which is never held in memory.
  std::filesystem::path bodyFile;

  // When set, the body of a 200 answer streams to a part file created new beside it
  // ("<saveTo>.<random>.part"), which is renamed to saveTo once complete: whatever stands at
  // saveTo, a symbolic link included, is replaced and never followed. Any failure removes that
  // part file and leaves saveTo alone. Answers of any other status are kept in memory (for their
  // error text) and touch no file.
  std::filesystem::path saveTo;
  // An in-memory body is cut here and the transfer stops (Response::truncated), without error.
  size_t maxBody = 1 << 20;
  // A saved body larger than this fails the request.
  uint64_t maxSaved = uint64_t{8} << 30;
  // Checks the complete part file (a published digest or size) before it takes saveTo's
  // place; a failure removes it and fails the request with that error.
  std::function<Status(const std::string& partPath)> verify;

  // Both must be positive; `timeout` bounds the whole exchange.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{60'000};
  // 0 returns a 3xx answer as it is.
  int maxRedirects = 5;
  // Never negotiate HTTP/2.
  bool http1Only = false;
  // Send the path exactly as written: no "." or ".." segments resolved (signed requests).
  bool pathAsIs = false;
  // For a home router's services: the host must be a private or loopback address literal
  // (isLocalNetworkHost), plain http is allowed to it, no redirect is followed and no proxy is used.
  bool localNetwork = false;

  // Called as a saved body arrives.
  ProgressFunc progress;
  // Called with each piece of a saved body once it is written (a digest taken in the same pass).
  std::function<void(std::string_view piece)> chunk;
  // A stop request aborts the transfer (ErrorKind::Cancelled).
  std::stop_token stop;
  // Trust the CAs in this PEM file instead of the system's (loopback stand-ins in tests).
  std::filesystem::path caFile;
};

struct Response {
  long status = 0;
  // The reason phrase of the final status line, or the standard one when the server sent none.
  std::string reason;
  // The final answer's headers, in order.
  Headers headers;
  // The in-memory body (empty when it was saved to a file).
  std::string body;
  bool truncated = false;
  // Body bytes received: the saved file's size when saved.
  uint64_t received = 0;

  // "404 Not Found".
  std::string statusText() const;
  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request. Only transport failures are errors: any status the server answers is a
// Response. Errors carry ErrorKind::Timeout or ErrorKind::Cancelled where they apply.
Result<Response> send(const Request& request);

// True when the URL's host, as libcurl parses it, is in 127.0.0.0/8, is ::1 or is "localhost".
bool isLoopbackUrl(std::string_view url);
// The same test for a host alone ("127.0.0.1", "[::1]", "::1", "localhost").
bool isLoopbackHost(std::string_view host);

// True for a loopback address and for an address literal of a private network (10/8,
// 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10); names are not resolved and never match.
bool isLocalNetworkHost(std::string_view host);

// For the program's other libcurl users (SMTP): one process-wide curl_global_init, and a
// failure's text from a CURLcode and the handle's error buffer.
void globalInit();
Error curlError(int code, const char* errorBuffer);

}  // namespace mavol::http
