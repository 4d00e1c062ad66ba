#pragma once
// The proxy the relay connection goes through, as the environment names it for the program's
// other HTTP clients (HTTPS_PROXY for wss, HTTP_PROXY for ws, NO_PROXY for exceptions).

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol::remote {

struct ProxyAddress {
  std::string host, port;
};

// None for a direct dial. A proxy this client can't use (not http://, a user name, a bad
// address) is an error, so the relay is never reached around it.
Result<std::optional<ProxyAddress>> proxyFor(std::string_view host, std::string_view port,
                                             bool tls);

}  // namespace mavol::remote
