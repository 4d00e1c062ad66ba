/*
 * Answers as a router on two threads of its own: one replies to multicast searches with the
 * address of the description, the other runs the HTTP server behind that address. The description
 * names /ctl as the control URL, and what is posted there is kept in a list that the test reads as
 * a copy. start() binds HTTP first because the search reply carries its port. The destructor ends
 * both threads, the searching one first.
 */
#pragma once
// A small Internet gateway for the test LAN of upnp_router.hpp, for what miniupnpd can't be made
// to do: it answers the SSDP search for WANIPConnection:1, serves its description, records every
// SOAP request, accepts TCP mappings and refuses UDP ones with ConflictInMappingEntry (718),
// unless a test gives answers of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "support/upnp_router.hpp"

namespace mavol::testing {

class IgdStandIn {
 public:
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  // Set before start(): an answer of the test's own in place of the usual one. `control` returns
  // false to leave the request to the usual handler.
  std::function<void(httplib::Response&)> description;
  // Runs on a thread of the server, after the request has been recorded, so requests() includes
  // the ones it answers.
  std::function<bool(const std::string& body, httplib::Response&)> control;

  // The gateway's usual description; `padding` goes inside it, between two elements.
  static std::string descriptionXml(const std::string& padding = "") {
    std::string xml = fmt::format(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>Test gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)", kService);
    // The first "<device>" is the root device, since "<deviceType>" and "<deviceList>" don't match
    // it. The padding lands between specVersion and that device, and as it goes in after
    // formatting, braces in it stay as they are.
    xml.insert(xml.find("<device>"), padding);
    return xml;
  }

  // The handlers look at description and control only when a request comes, so a test can still
  // set them after construction. No lock covers them, hence before start().
  IgdStandIn() {
    http_.Get("/desc.xml", [this](const httplib::Request&, httplib::Response& r) {
      if (description) return description(r);
      r.set_content(descriptionXml(), "text/xml");
    });
    http_.Post("/ctl", [this](const httplib::Request& q, httplib::Response& r) {
      {
        // The lock ends with this block, before control runs: mu_ isn't recursive, so a control
        // that calls requests() would deadlock under it.
        std::lock_guard lock(mu_);
        requests_.push_back(q.body);
      }
      if (control && control(q.body, r)) return;
      // Both texts must be there: a TCP AddPortMapping, or another action naming UDP, goes on to
      // the success answer below.
      if (q.body.find("AddPortMapping") != std::string::npos &&
          q.body.find("<NewProtocol>UDP</NewProtocol>") != std::string::npos) {
        r.status = 500;
        r.set_content(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)",
                      "text/xml");
        return;
      }
      const bool ext = q.body.find("GetExternalIPAddress") != std::string::npos;
      r.set_content(fmt::format(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:{0}Response xmlns:u="{1}">{2}</u:{0}Response></s:Body></s:Envelope>)",
                                ext ? "GetExternalIPAddress" : "AddPortMapping", kService,
                                ext ? fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", kRouterPublic) : ""),
                    "text/xml");
    });
  }

  // Needs the test LAN: listens on the router's LAN address.
  bool start() {
    port_ = http_.bind_to_any_port(kRouterLan);
    if (port_ <= 0) return false;
    httpThread_ = std::thread([this] { http_.listen_after_bind(); });
    ssdp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    // On Linux a socket bound to kRouterLan itself wouldn't get datagrams sent to the multicast
    // group. The membership below picks the interface instead.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(ssdp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ip_mreq group{};
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    inet_pton(AF_INET, kRouterLan, &group.imr_interface);
    if (setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return false;
    // Started last, so port_ and ssdp_ are set before the thread reads them without a lock.
    ssdpThread_ = std::thread([this] { answerSearches(); });
    return true;
  }
  ~IgdStandIn() {
    stop_ = true;
    // The loop sees stop_ after about 50 ms at most when idle, its poll limit. The socket is
    // closed after the join because the thread uses it until then.
    if (ssdpThread_.joinable()) ssdpThread_.join();
    if (ssdp_ >= 0) ::close(ssdp_);
    http_.stop();
    if (httpThread_.joinable()) httpThread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void answerSearches() {
    char buf[2048];
    while (!stop_) {
      pollfd p{ssdp_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(ssdp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const std::string msg(buf, static_cast<size_t>(n));
      // A search for ssdp:all or for the root device gets no reply, as the text must hold the
      // service type itself.
      if (msg.find("M-SEARCH") == std::string::npos || msg.find(kService) == std::string::npos) continue;
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\nUSN: uuid:11111111-2222-3333-4444-555555555555::{0}\r\n"
          "EXT:\r\nSERVER: Test/1 UPnP/1.0 Gateway/1\r\nLOCATION: http://{1}:{2}/desc.xml\r\n\r\n",
          kService, kRouterLan, port_);
      sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  httplib::Server http_;
  std::thread httpThread_, ssdpThread_;
  std::atomic<bool> stop_{false};
  int ssdp_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace mavol::testing
