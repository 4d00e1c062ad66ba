/*
 * Chooses between a direct connection and a proxy taken from the environment, which is read again
 * on each call. proxyFor first looks for reasons to go direct: a loopback target, no proxy set, or
 * a matching NO_PROXY entry. Then it checks and splits the address, so a malformed proxy doesn't
 * fail an exempt host. Errors give the variable's name but not its value.
 */
#include "remote/proxy.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "common/http.hpp"
#include "common/text.hpp"

namespace mavol::remote {
namespace {

// Keeps the name under which the value was found, so an error can point to the variable to
// correct.
struct Var {
  const char* name = "";
  std::string value;
};

Var env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return {name, v};
  return {};
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A NO_PROXY entry: "*", a host or domain (a leading "." is the same), with an optional port.
bool exempt(std::string_view entry, const std::string& host, std::string_view port) {
  // The entry is lowered here, but host must arrive in lower case already, as proxyFor passes it.
  std::string e = toLowerAscii(trimAscii(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  std::string_view name = e, entryPort;
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (name.substr(close + 1).starts_with(":")) entryPort = name.substr(close + 2);
    name = name.substr(1, close - 1);
  } else if (size_t c = name.find(':'); c != std::string_view::npos && c == name.rfind(':')) {
    // One colon separates a port, as in example.com:8080. With two or more, as in fe80::1, the
    // entry is taken whole as an IPv6 address.
    entryPort = name.substr(c + 1);
    name = name.substr(0, c);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (name.starts_with(".")) name.remove_prefix(1);
  // The added dot keeps matches on label boundaries: example.com covers a.example.com but not
  // badexample.com.
  return !name.empty() && (host == name || host.ends_with("." + std::string(name)));
}

}  // namespace

Result<std::optional<ProxyAddress>> proxyFor(std::string_view targetHost, std::string_view port,
                                             bool tls) {
  if (http::isLoopbackHost(targetHost)) return std::nullopt;
  Var var = tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  std::string_view text = trimAscii(var.value);
  if (text.empty()) return std::nullopt;
  std::string host = toLowerAscii(targetHost);
  for (const auto& entry : split(env("NO_PROXY", "no_proxy").value, ","))
    if (exempt(entry, host, port)) return std::nullopt;

  auto bad = [&] { return fail(fmt::format("the proxy in {} is not a valid address", var.name)); };
  if (size_t s = text.find("://"); s != std::string_view::npos) {
    if (toLowerAscii(text.substr(0, s)) != "http")
      return fail(fmt::format("the proxy in {} must be an http:// address", var.name));
    text.remove_prefix(s + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return fail(fmt::format("the proxy in {} has a user name, which remote access can't use",
                            var.name));
  ProxyAddress p;
  std::string_view portText;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    p.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return bad();
    if (!after.empty()) portText = after.substr(1);
  } else {
    size_t c = authority.find(':');
    if (c != authority.rfind(':')) return bad();  // an IPv6 address needs its brackets
    // Without a colon c is npos, so the whole authority becomes the host.
    p.host = authority.substr(0, c);
    if (c != std::string_view::npos) portText = authority.substr(c + 1);
  }
  if (p.host.empty()) return bad();
  // Also reached by an address that ends in a bare colon, such as "proxy:".
  if (portText.empty()) {
    p.port = "1080";  // libcurl's default for a proxy without a port
  } else {
    // The digit and length tests come first, so std::stoi can neither throw nor overflow.
    if (!allDigits(portText) || portText.size() > 5 || std::stoi(std::string(portText)) == 0 ||
        std::stoi(std::string(portText)) > 65535)
      return bad();
    p.port = portText;
  }
  return p;
}

}  // namespace mavol::remote
