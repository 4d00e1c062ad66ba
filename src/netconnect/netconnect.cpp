#include "netconnect/netconnect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include "common/endpoints.hpp"
#include "common/http.hpp"
#include "common/text.hpp"

namespace mavol::netconnect {

namespace {

// How long one SSDP search waits for answers.
constexpr int kSearchMillis = 2000;

// The description and every other text reach the router inside a SOAP body: unescaped, a "<" or
// "&" would break the request or add fields to it.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The router's description and its SOAP answers are read through the program's HTTP client, so
// each has a cap and a time-out; the library only parses them.
constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kTimeout{10};

Error upnpError(int code) {
  const char* text = strupnperror(code);
  return Error(text ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code));
}

http::Request routerRequest(std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.localNetwork = true;
  req.maxRedirects = 0;
  req.maxBody = kMaxAnswer;
  req.connectTimeout = kConnectTimeout;
  req.timeout = kTimeout;
  return req;
}

// The whole answer of a 200, or why there is none.
Result<std::string> fetchDescription(const char* url) {
  auto resp = http::send(routerRequest(url));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("router description: " + resp->statusText());
  if (resp->truncated) return fail("router description too large");
  return std::move(resp->body);
}

// True when the body holds the element <ActionResponse>, with or without a namespace prefix.
bool hasResponseElement(std::string_view body, std::string_view action) {
  const std::string name = std::string(action) + "Response";
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    size_t open = at;
    if (open > 0 && body[open - 1] == ':') {
      open -= 1;
      while (open > 0 && (std::isalnum(static_cast<unsigned char>(body[open - 1])) || body[open - 1] == '_' ||
                          body[open - 1] == '-' || body[open - 1] == '.'))
        --open;
    }
    const size_t end = at + name.size();
    if (open > 0 && body[open - 1] == '<' && end < body.size() &&
        (body[end] == '>' || body[end] == '/' || body[end] == ' ' || body[end] == '\t' || body[end] == '\r' ||
         body[end] == '\n'))
      return true;
  }
  return false;
}

class SoapMapper : public PortMapper {
 public:
  SoapMapper(std::string controlURL, std::string serviceType)
      : controlURL_(std::move(controlURL)), serviceType_(std::move(serviceType)) {}

  Status AddPortMapping(std::string_view remoteHost, uint16_t externalPort, std::string_view protocol,
                        uint16_t internalPort, std::string_view internalClient, bool enabled,
                        std::string_view description, uint32_t leaseSeconds) override {
    auto r = call("AddPortMapping", {{"NewRemoteHost", xmlEscape(remoteHost)},
                                     {"NewExternalPort", std::to_string(externalPort)},
                                     {"NewProtocol", xmlEscape(protocol)},
                                     {"NewInternalPort", std::to_string(internalPort)},
                                     {"NewInternalClient", xmlEscape(internalClient)},
                                     {"NewEnabled", enabled ? "1" : "0"},
                                     {"NewPortMappingDescription", xmlEscape(description)},
                                     {"NewLeaseDuration", std::to_string(leaseSeconds)}});
    if (!r) return fail(r.error());
    return ok();
  }

  Status DeletePortMapping(std::string_view remoteHost, uint16_t externalPort,
                           std::string_view protocol) override {
    auto r = call("DeletePortMapping", {{"NewRemoteHost", xmlEscape(remoteHost)},
                                        {"NewExternalPort", std::to_string(externalPort)},
                                        {"NewProtocol", xmlEscape(protocol)}});
    if (!r) return fail(r.error());
    return ok();
  }

  // Only an IPv4 address is an external address: whatever else the router says is no answer.
  Result<std::string> GetExternalIPAddress() override {
    auto r = call("GetExternalIPAddress", {});
    if (!r) return fail(r.error());
    const std::string addr(trimAscii(value(*r, "NewExternalIPAddress")));
    in_addr v4{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) != 1) return fail("the router gave no valid external address");
    return addr;
  }

 private:
  struct Arg {
    const char* name;
    std::string value;
  };

  static std::string value(const std::string& body, const char* name) {
    NameValueParserData data{};
    ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
    const char* v = GetValueFromNameValueList(&data, name);
    std::string out = v ? v : "";
    ClearNameValueList(&data);
    return out;
  }

  // One SOAP action; its answer counts only as a 200 holding the action's response element.
  Result<std::string> call(std::string_view action, std::initializer_list<Arg> args) {
    std::string body = fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{} xmlns:u=\"{}\">",
        action, serviceType_);
    for (const auto& a : args) body += fmt::format("<{0}>{1}</{0}>", a.name, a.value);
    body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
    http::Request req = routerRequest(controlURL_);
    req.method = http::Method::Post;
    req.body = std::move(body);
    req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                   {"SOAPAction", fmt::format("\"{}#{}\"", serviceType_, action)}};
    auto resp = http::send(req);
    if (!resp) return fail(resp.error());
    if (resp->truncated) return fail("the router's answer is too large");
    if (std::string code = value(resp->body, "errorCode"); !code.empty()) {
      int n = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
      if (ec == std::errc() && end == code.data() + code.size()) return fail(upnpError(n));
      return fail(fmt::format("UPnP error {}", quote(code)));
    }
    if (resp->status != 200) return fail("the router answered " + resp->statusText());
    if (!hasResponseElement(resp->body, action))
      return fail("the router's answer is not a response to " + std::string(action));
    return std::move(resp->body);
  }

  std::string controlURL_;
  std::string serviceType_;
};

struct Kind {
  const char* device;
  const char* service;
};
constexpr std::array<Kind, 4> kKinds = {{
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:2", "urn:schemas-upnp-org:service:WANIPConnection:2"},
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:2", "urn:schemas-upnp-org:service:WANIPConnection:1"},
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:service:WANIPConnection:1"},
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:service:WANPPPConnection:1"},
}};

// The connection of that service type in the device's description, if it has one.
std::unique_ptr<PortMapper> connect(const UPNPDev& dev, const char* service) {
  auto desc = fetchDescription(dev.descURL);
  if (!desc) return nullptr;
  IGDdatas data{};
  parserootdesc(desc->data(), static_cast<int>(desc->size()), &data);
  // The parser keeps the first two connection services; the control URLs are built from `first`.
  if (std::strcmp(data.first.servicetype, service) != 0) {
    if (std::strcmp(data.second.servicetype, service) != 0) return nullptr;
    std::swap(data.first, data.second);
  }
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, dev.descURL, dev.scope_id);
  std::string control = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  if (control.empty()) return nullptr;
  return std::make_unique<SoapMapper>(std::move(control), service);
}

}  // namespace

std::string LocalIP() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string probe(endpoints::kRouteProbe);
  if (getaddrinfo(probe.c_str(), "80", &hints, &res) != 0) return "";
  std::string out;
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    char text[INET6_ADDRSTRLEN] = {};
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&own), len, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
      out = text;
    ::close(fd);
  }
  freeaddrinfo(res);
  return out;
}

Result<std::string> PublicIP() {
  http::Request req;
  req.url = endpoints::base("publicip", endpoints::kPublicIP) + "/";
  req.caFile = endpoints::caFileFor(req.url);
  req.connectTimeout = std::chrono::seconds(8);
  req.timeout = std::chrono::seconds(8);
  // An address is a few dozen bytes; anything longer is no answer of this service.
  req.maxBody = 1024;
  auto resp = http::send(req);
  if (!resp) return fail(resp.error());
  const std::string body(trimAscii(resp->body));
  unsigned char buf[sizeof(in6_addr)];
  if (!resp->truncated && (inet_pton(AF_INET, body.c_str(), buf) == 1 ||
                           inet_pton(AF_INET6, body.c_str(), buf) == 1))
    return body;
  return fail("could not determine public IP");
}

std::unique_ptr<PortMapper> discover() {
  for (const Kind& kind : kKinds) {
    int error = 0;
    UPNPDev* list = upnpDiscoverDevice(kind.service, kSearchMillis, nullptr, nullptr, 0, 0, 2, &error);
    std::unique_ptr<PortMapper> found;
    for (UPNPDev* d = list; d && !found; d = d->pNext) found = connect(*d, kind.service);
    freeUPNPDevlist(list);
    if (found) return found;
  }
  return nullptr;
}

Result<std::string> Forward(uint16_t port, std::string_view description) {
  auto mapper = discover();
  if (!mapper) return fail("no UPnP-enabled router found on the network");
  const std::string lan = LocalIP();
  if (lan.empty()) return fail("could not determine this machine's LAN IP");
  Status last = ok();
  for (std::string_view proto : {"TCP", "UDP"})
    if (auto st = mapper->AddPortMapping("", port, proto, port, lan, true, description, 0); !st)
      last = st;
  if (!last) return fail(last.error().wrap("the router rejected the port mapping"));
  auto ext = mapper->GetExternalIPAddress();
  return ext ? *ext : std::string();
}

Status Unforward(uint16_t port) {
  auto mapper = discover();
  if (!mapper) return fail("no UPnP-enabled router found");
  (void)mapper->DeletePortMapping("", port, "TCP");
  (void)mapper->DeletePortMapping("", port, "UDP");
  return ok();
}

}  // namespace mavol::netconnect
